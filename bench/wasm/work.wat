;; A module with some weight for compile timings: 200 functions that
;; mix their arguments through a few rounds of arithmetic, and the
;; exports the benchmark calls.
(module
  (memory (export "memory") 1)
  (func (export "add_i64") (param i64 i64) (result i64) local.get 0 local.get 1 i64.add)
  (func $f0 (export "f0") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 1 i64.mul local.set $a
      local.get $b i64.const 7 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 3 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f1 (export "f1") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 2654435762 i64.mul local.set $a
      local.get $b i64.const 8 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 4 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f2 (export "f2") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 5308871523 i64.mul local.set $a
      local.get $b i64.const 9 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 5 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f3 (export "f3") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 7963307284 i64.mul local.set $a
      local.get $b i64.const 10 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 6 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f4 (export "f4") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 10617743045 i64.mul local.set $a
      local.get $b i64.const 11 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 7 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f5 (export "f5") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 13272178806 i64.mul local.set $a
      local.get $b i64.const 12 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 8 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f6 (export "f6") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 15926614567 i64.mul local.set $a
      local.get $b i64.const 13 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 9 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f7 (export "f7") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 18581050328 i64.mul local.set $a
      local.get $b i64.const 14 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 10 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f8 (export "f8") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 21235486089 i64.mul local.set $a
      local.get $b i64.const 15 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 11 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f9 (export "f9") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 23889921850 i64.mul local.set $a
      local.get $b i64.const 16 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 12 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f10 (export "f10") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 26544357611 i64.mul local.set $a
      local.get $b i64.const 17 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 13 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f11 (export "f11") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 29198793372 i64.mul local.set $a
      local.get $b i64.const 18 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 14 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f12 (export "f12") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 31853229133 i64.mul local.set $a
      local.get $b i64.const 19 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 15 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f13 (export "f13") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 34507664894 i64.mul local.set $a
      local.get $b i64.const 20 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 3 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f14 (export "f14") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 37162100655 i64.mul local.set $a
      local.get $b i64.const 21 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 4 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f15 (export "f15") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 39816536416 i64.mul local.set $a
      local.get $b i64.const 22 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 5 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f16 (export "f16") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 42470972177 i64.mul local.set $a
      local.get $b i64.const 23 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 6 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f17 (export "f17") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 45125407938 i64.mul local.set $a
      local.get $b i64.const 24 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 7 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f18 (export "f18") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 47779843699 i64.mul local.set $a
      local.get $b i64.const 25 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 8 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f19 (export "f19") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 50434279460 i64.mul local.set $a
      local.get $b i64.const 26 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 9 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f20 (export "f20") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 53088715221 i64.mul local.set $a
      local.get $b i64.const 27 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 10 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f21 (export "f21") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 55743150982 i64.mul local.set $a
      local.get $b i64.const 28 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 11 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f22 (export "f22") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 58397586743 i64.mul local.set $a
      local.get $b i64.const 29 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 12 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f23 (export "f23") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 61052022504 i64.mul local.set $a
      local.get $b i64.const 30 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 13 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f24 (export "f24") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 63706458265 i64.mul local.set $a
      local.get $b i64.const 31 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 14 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f25 (export "f25") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 66360894026 i64.mul local.set $a
      local.get $b i64.const 32 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 15 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f26 (export "f26") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 69015329787 i64.mul local.set $a
      local.get $b i64.const 33 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 3 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f27 (export "f27") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 71669765548 i64.mul local.set $a
      local.get $b i64.const 34 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 4 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f28 (export "f28") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 74324201309 i64.mul local.set $a
      local.get $b i64.const 35 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 5 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f29 (export "f29") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 76978637070 i64.mul local.set $a
      local.get $b i64.const 36 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 6 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f30 (export "f30") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 79633072831 i64.mul local.set $a
      local.get $b i64.const 37 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 7 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f31 (export "f31") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 82287508592 i64.mul local.set $a
      local.get $b i64.const 38 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 8 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f32 (export "f32") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 84941944353 i64.mul local.set $a
      local.get $b i64.const 39 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 9 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f33 (export "f33") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 87596380114 i64.mul local.set $a
      local.get $b i64.const 40 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 10 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f34 (export "f34") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 90250815875 i64.mul local.set $a
      local.get $b i64.const 41 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 11 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f35 (export "f35") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 92905251636 i64.mul local.set $a
      local.get $b i64.const 42 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 12 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f36 (export "f36") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 95559687397 i64.mul local.set $a
      local.get $b i64.const 43 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 13 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f37 (export "f37") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 98214123158 i64.mul local.set $a
      local.get $b i64.const 44 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 14 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f38 (export "f38") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 100868558919 i64.mul local.set $a
      local.get $b i64.const 45 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 15 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f39 (export "f39") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 103522994680 i64.mul local.set $a
      local.get $b i64.const 46 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 3 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f40 (export "f40") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 106177430441 i64.mul local.set $a
      local.get $b i64.const 47 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 4 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f41 (export "f41") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 108831866202 i64.mul local.set $a
      local.get $b i64.const 48 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 5 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f42 (export "f42") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 111486301963 i64.mul local.set $a
      local.get $b i64.const 49 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 6 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f43 (export "f43") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 114140737724 i64.mul local.set $a
      local.get $b i64.const 50 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 7 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f44 (export "f44") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 116795173485 i64.mul local.set $a
      local.get $b i64.const 51 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 8 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f45 (export "f45") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 119449609246 i64.mul local.set $a
      local.get $b i64.const 52 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 9 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f46 (export "f46") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 122104045007 i64.mul local.set $a
      local.get $b i64.const 53 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 10 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f47 (export "f47") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 124758480768 i64.mul local.set $a
      local.get $b i64.const 54 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 11 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f48 (export "f48") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 127412916529 i64.mul local.set $a
      local.get $b i64.const 55 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 12 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f49 (export "f49") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 130067352290 i64.mul local.set $a
      local.get $b i64.const 56 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 13 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f50 (export "f50") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 132721788051 i64.mul local.set $a
      local.get $b i64.const 57 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 14 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f51 (export "f51") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 135376223812 i64.mul local.set $a
      local.get $b i64.const 58 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 15 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f52 (export "f52") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 138030659573 i64.mul local.set $a
      local.get $b i64.const 59 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 3 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f53 (export "f53") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 140685095334 i64.mul local.set $a
      local.get $b i64.const 60 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 4 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f54 (export "f54") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 143339531095 i64.mul local.set $a
      local.get $b i64.const 61 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 5 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f55 (export "f55") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 145993966856 i64.mul local.set $a
      local.get $b i64.const 62 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 6 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f56 (export "f56") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 148648402617 i64.mul local.set $a
      local.get $b i64.const 63 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 7 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f57 (export "f57") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 151302838378 i64.mul local.set $a
      local.get $b i64.const 64 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 8 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f58 (export "f58") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 153957274139 i64.mul local.set $a
      local.get $b i64.const 65 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 9 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f59 (export "f59") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 156611709900 i64.mul local.set $a
      local.get $b i64.const 66 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 10 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f60 (export "f60") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 159266145661 i64.mul local.set $a
      local.get $b i64.const 67 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 11 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f61 (export "f61") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 161920581422 i64.mul local.set $a
      local.get $b i64.const 68 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 12 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f62 (export "f62") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 164575017183 i64.mul local.set $a
      local.get $b i64.const 69 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 13 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f63 (export "f63") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 167229452944 i64.mul local.set $a
      local.get $b i64.const 70 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 14 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f64 (export "f64") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 169883888705 i64.mul local.set $a
      local.get $b i64.const 71 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 15 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f65 (export "f65") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 172538324466 i64.mul local.set $a
      local.get $b i64.const 72 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 3 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f66 (export "f66") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 175192760227 i64.mul local.set $a
      local.get $b i64.const 73 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 4 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f67 (export "f67") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 177847195988 i64.mul local.set $a
      local.get $b i64.const 74 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 5 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f68 (export "f68") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 180501631749 i64.mul local.set $a
      local.get $b i64.const 75 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 6 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f69 (export "f69") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 183156067510 i64.mul local.set $a
      local.get $b i64.const 76 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 7 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f70 (export "f70") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 185810503271 i64.mul local.set $a
      local.get $b i64.const 77 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 8 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f71 (export "f71") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 188464939032 i64.mul local.set $a
      local.get $b i64.const 78 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 9 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f72 (export "f72") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 191119374793 i64.mul local.set $a
      local.get $b i64.const 79 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 10 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f73 (export "f73") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 193773810554 i64.mul local.set $a
      local.get $b i64.const 80 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 11 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f74 (export "f74") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 196428246315 i64.mul local.set $a
      local.get $b i64.const 81 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 12 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f75 (export "f75") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 199082682076 i64.mul local.set $a
      local.get $b i64.const 82 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 13 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f76 (export "f76") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 201737117837 i64.mul local.set $a
      local.get $b i64.const 83 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 14 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f77 (export "f77") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 204391553598 i64.mul local.set $a
      local.get $b i64.const 84 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 15 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f78 (export "f78") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 207045989359 i64.mul local.set $a
      local.get $b i64.const 85 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 3 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f79 (export "f79") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 209700425120 i64.mul local.set $a
      local.get $b i64.const 86 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 4 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f80 (export "f80") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 212354860881 i64.mul local.set $a
      local.get $b i64.const 87 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 5 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f81 (export "f81") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 215009296642 i64.mul local.set $a
      local.get $b i64.const 88 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 6 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f82 (export "f82") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 217663732403 i64.mul local.set $a
      local.get $b i64.const 89 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 7 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f83 (export "f83") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 220318168164 i64.mul local.set $a
      local.get $b i64.const 90 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 8 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f84 (export "f84") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 222972603925 i64.mul local.set $a
      local.get $b i64.const 91 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 9 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f85 (export "f85") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 225627039686 i64.mul local.set $a
      local.get $b i64.const 92 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 10 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f86 (export "f86") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 228281475447 i64.mul local.set $a
      local.get $b i64.const 93 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 11 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f87 (export "f87") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 230935911208 i64.mul local.set $a
      local.get $b i64.const 94 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 12 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f88 (export "f88") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 233590346969 i64.mul local.set $a
      local.get $b i64.const 95 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 13 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f89 (export "f89") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 236244782730 i64.mul local.set $a
      local.get $b i64.const 96 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 14 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f90 (export "f90") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 238899218491 i64.mul local.set $a
      local.get $b i64.const 97 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 15 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f91 (export "f91") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 241553654252 i64.mul local.set $a
      local.get $b i64.const 98 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 3 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f92 (export "f92") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 244208090013 i64.mul local.set $a
      local.get $b i64.const 99 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 4 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f93 (export "f93") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 246862525774 i64.mul local.set $a
      local.get $b i64.const 100 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 5 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f94 (export "f94") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 249516961535 i64.mul local.set $a
      local.get $b i64.const 101 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 6 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f95 (export "f95") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 252171397296 i64.mul local.set $a
      local.get $b i64.const 102 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 7 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f96 (export "f96") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 254825833057 i64.mul local.set $a
      local.get $b i64.const 103 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 8 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f97 (export "f97") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 257480268818 i64.mul local.set $a
      local.get $b i64.const 104 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 9 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f98 (export "f98") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 260134704579 i64.mul local.set $a
      local.get $b i64.const 105 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 10 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f99 (export "f99") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 262789140340 i64.mul local.set $a
      local.get $b i64.const 106 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 11 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f100 (export "f100") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 265443576101 i64.mul local.set $a
      local.get $b i64.const 107 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 12 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f101 (export "f101") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 268098011862 i64.mul local.set $a
      local.get $b i64.const 108 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 13 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f102 (export "f102") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 270752447623 i64.mul local.set $a
      local.get $b i64.const 109 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 14 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f103 (export "f103") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 273406883384 i64.mul local.set $a
      local.get $b i64.const 110 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 15 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f104 (export "f104") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 276061319145 i64.mul local.set $a
      local.get $b i64.const 111 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 3 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f105 (export "f105") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 278715754906 i64.mul local.set $a
      local.get $b i64.const 112 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 4 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f106 (export "f106") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 281370190667 i64.mul local.set $a
      local.get $b i64.const 113 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 5 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f107 (export "f107") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 284024626428 i64.mul local.set $a
      local.get $b i64.const 114 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 6 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f108 (export "f108") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 286679062189 i64.mul local.set $a
      local.get $b i64.const 115 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 7 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f109 (export "f109") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 289333497950 i64.mul local.set $a
      local.get $b i64.const 116 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 8 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f110 (export "f110") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 291987933711 i64.mul local.set $a
      local.get $b i64.const 117 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 9 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f111 (export "f111") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 294642369472 i64.mul local.set $a
      local.get $b i64.const 118 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 10 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f112 (export "f112") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 297296805233 i64.mul local.set $a
      local.get $b i64.const 119 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 11 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f113 (export "f113") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 299951240994 i64.mul local.set $a
      local.get $b i64.const 120 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 12 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f114 (export "f114") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 302605676755 i64.mul local.set $a
      local.get $b i64.const 121 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 13 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f115 (export "f115") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 305260112516 i64.mul local.set $a
      local.get $b i64.const 122 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 14 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f116 (export "f116") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 307914548277 i64.mul local.set $a
      local.get $b i64.const 123 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 15 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f117 (export "f117") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 310568984038 i64.mul local.set $a
      local.get $b i64.const 124 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 3 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f118 (export "f118") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 313223419799 i64.mul local.set $a
      local.get $b i64.const 125 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 4 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f119 (export "f119") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 315877855560 i64.mul local.set $a
      local.get $b i64.const 126 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 5 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f120 (export "f120") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 318532291321 i64.mul local.set $a
      local.get $b i64.const 127 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 6 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f121 (export "f121") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 321186727082 i64.mul local.set $a
      local.get $b i64.const 128 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 7 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f122 (export "f122") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 323841162843 i64.mul local.set $a
      local.get $b i64.const 129 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 8 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f123 (export "f123") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 326495598604 i64.mul local.set $a
      local.get $b i64.const 130 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 9 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f124 (export "f124") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 329150034365 i64.mul local.set $a
      local.get $b i64.const 131 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 10 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f125 (export "f125") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 331804470126 i64.mul local.set $a
      local.get $b i64.const 132 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 11 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f126 (export "f126") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 334458905887 i64.mul local.set $a
      local.get $b i64.const 133 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 12 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f127 (export "f127") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 337113341648 i64.mul local.set $a
      local.get $b i64.const 134 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 13 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f128 (export "f128") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 339767777409 i64.mul local.set $a
      local.get $b i64.const 135 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 14 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f129 (export "f129") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 342422213170 i64.mul local.set $a
      local.get $b i64.const 136 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 15 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f130 (export "f130") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 345076648931 i64.mul local.set $a
      local.get $b i64.const 137 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 3 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f131 (export "f131") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 347731084692 i64.mul local.set $a
      local.get $b i64.const 138 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 4 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f132 (export "f132") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 350385520453 i64.mul local.set $a
      local.get $b i64.const 139 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 5 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f133 (export "f133") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 353039956214 i64.mul local.set $a
      local.get $b i64.const 140 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 6 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f134 (export "f134") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 355694391975 i64.mul local.set $a
      local.get $b i64.const 141 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 7 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f135 (export "f135") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 358348827736 i64.mul local.set $a
      local.get $b i64.const 142 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 8 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f136 (export "f136") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 361003263497 i64.mul local.set $a
      local.get $b i64.const 143 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 9 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f137 (export "f137") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 363657699258 i64.mul local.set $a
      local.get $b i64.const 144 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 10 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f138 (export "f138") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 366312135019 i64.mul local.set $a
      local.get $b i64.const 145 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 11 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f139 (export "f139") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 368966570780 i64.mul local.set $a
      local.get $b i64.const 146 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 12 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f140 (export "f140") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 371621006541 i64.mul local.set $a
      local.get $b i64.const 147 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 13 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f141 (export "f141") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 374275442302 i64.mul local.set $a
      local.get $b i64.const 148 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 14 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f142 (export "f142") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 376929878063 i64.mul local.set $a
      local.get $b i64.const 149 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 15 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f143 (export "f143") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 379584313824 i64.mul local.set $a
      local.get $b i64.const 150 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 3 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f144 (export "f144") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 382238749585 i64.mul local.set $a
      local.get $b i64.const 151 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 4 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f145 (export "f145") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 384893185346 i64.mul local.set $a
      local.get $b i64.const 152 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 5 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f146 (export "f146") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 387547621107 i64.mul local.set $a
      local.get $b i64.const 153 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 6 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f147 (export "f147") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 390202056868 i64.mul local.set $a
      local.get $b i64.const 154 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 7 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f148 (export "f148") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 392856492629 i64.mul local.set $a
      local.get $b i64.const 155 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 8 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f149 (export "f149") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 395510928390 i64.mul local.set $a
      local.get $b i64.const 156 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 9 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f150 (export "f150") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 398165364151 i64.mul local.set $a
      local.get $b i64.const 157 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 10 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f151 (export "f151") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 400819799912 i64.mul local.set $a
      local.get $b i64.const 158 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 11 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f152 (export "f152") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 403474235673 i64.mul local.set $a
      local.get $b i64.const 159 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 12 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f153 (export "f153") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 406128671434 i64.mul local.set $a
      local.get $b i64.const 160 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 13 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f154 (export "f154") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 408783107195 i64.mul local.set $a
      local.get $b i64.const 161 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 14 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f155 (export "f155") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 411437542956 i64.mul local.set $a
      local.get $b i64.const 162 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 15 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f156 (export "f156") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 414091978717 i64.mul local.set $a
      local.get $b i64.const 163 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 3 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f157 (export "f157") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 416746414478 i64.mul local.set $a
      local.get $b i64.const 164 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 4 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f158 (export "f158") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 419400850239 i64.mul local.set $a
      local.get $b i64.const 165 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 5 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f159 (export "f159") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 422055286000 i64.mul local.set $a
      local.get $b i64.const 166 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 6 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f160 (export "f160") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 424709721761 i64.mul local.set $a
      local.get $b i64.const 167 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 7 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f161 (export "f161") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 427364157522 i64.mul local.set $a
      local.get $b i64.const 168 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 8 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f162 (export "f162") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 430018593283 i64.mul local.set $a
      local.get $b i64.const 169 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 9 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f163 (export "f163") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 432673029044 i64.mul local.set $a
      local.get $b i64.const 170 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 10 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f164 (export "f164") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 435327464805 i64.mul local.set $a
      local.get $b i64.const 171 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 11 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f165 (export "f165") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 437981900566 i64.mul local.set $a
      local.get $b i64.const 172 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 12 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f166 (export "f166") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 440636336327 i64.mul local.set $a
      local.get $b i64.const 173 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 13 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f167 (export "f167") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 443290772088 i64.mul local.set $a
      local.get $b i64.const 174 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 14 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f168 (export "f168") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 445945207849 i64.mul local.set $a
      local.get $b i64.const 175 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 15 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f169 (export "f169") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 448599643610 i64.mul local.set $a
      local.get $b i64.const 176 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 3 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f170 (export "f170") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 451254079371 i64.mul local.set $a
      local.get $b i64.const 177 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 4 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f171 (export "f171") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 453908515132 i64.mul local.set $a
      local.get $b i64.const 178 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 5 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f172 (export "f172") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 456562950893 i64.mul local.set $a
      local.get $b i64.const 179 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 6 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f173 (export "f173") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 459217386654 i64.mul local.set $a
      local.get $b i64.const 180 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 7 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f174 (export "f174") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 461871822415 i64.mul local.set $a
      local.get $b i64.const 181 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 8 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f175 (export "f175") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 464526258176 i64.mul local.set $a
      local.get $b i64.const 182 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 9 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f176 (export "f176") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 467180693937 i64.mul local.set $a
      local.get $b i64.const 183 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 10 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f177 (export "f177") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 469835129698 i64.mul local.set $a
      local.get $b i64.const 184 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 11 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f178 (export "f178") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 472489565459 i64.mul local.set $a
      local.get $b i64.const 185 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 12 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f179 (export "f179") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 475144001220 i64.mul local.set $a
      local.get $b i64.const 186 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 13 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f180 (export "f180") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 477798436981 i64.mul local.set $a
      local.get $b i64.const 187 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 14 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f181 (export "f181") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 480452872742 i64.mul local.set $a
      local.get $b i64.const 188 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 15 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f182 (export "f182") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 483107308503 i64.mul local.set $a
      local.get $b i64.const 189 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 3 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f183 (export "f183") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 485761744264 i64.mul local.set $a
      local.get $b i64.const 190 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 4 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f184 (export "f184") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 488416180025 i64.mul local.set $a
      local.get $b i64.const 191 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 5 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f185 (export "f185") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 491070615786 i64.mul local.set $a
      local.get $b i64.const 192 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 6 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f186 (export "f186") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 493725051547 i64.mul local.set $a
      local.get $b i64.const 193 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 7 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f187 (export "f187") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 496379487308 i64.mul local.set $a
      local.get $b i64.const 194 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 8 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f188 (export "f188") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 499033923069 i64.mul local.set $a
      local.get $b i64.const 195 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 9 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f189 (export "f189") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 501688358830 i64.mul local.set $a
      local.get $b i64.const 196 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 10 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f190 (export "f190") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 504342794591 i64.mul local.set $a
      local.get $b i64.const 197 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 11 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f191 (export "f191") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 506997230352 i64.mul local.set $a
      local.get $b i64.const 198 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 12 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f192 (export "f192") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 509651666113 i64.mul local.set $a
      local.get $b i64.const 199 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 13 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f193 (export "f193") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 512306101874 i64.mul local.set $a
      local.get $b i64.const 200 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 14 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f194 (export "f194") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 514960537635 i64.mul local.set $a
      local.get $b i64.const 201 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 15 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f195 (export "f195") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 517614973396 i64.mul local.set $a
      local.get $b i64.const 202 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 3 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f196 (export "f196") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 520269409157 i64.mul local.set $a
      local.get $b i64.const 203 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 4 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f197 (export "f197") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 522923844918 i64.mul local.set $a
      local.get $b i64.const 204 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 5 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f198 (export "f198") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 525578280679 i64.mul local.set $a
      local.get $b i64.const 205 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 6 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
  (func $f199 (export "f199") (param $a i64) (param $b i64) (result i64) (local $i i32)
    (block $done (loop $again
      local.get $a local.get $b i64.xor i64.const 528232716440 i64.mul local.set $a
      local.get $b i64.const 206 i64.rotl local.get $a i64.add local.set $b
      local.get $i i32.const 1 i32.add local.tee $i i32.const 7 i32.ge_u br_if $done br $again))
    local.get $a local.get $b i64.sub)
)
