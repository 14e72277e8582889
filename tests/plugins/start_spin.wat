;; A plugin whose start function never returns.
(module
  (memory (export "memory") 1)
  (func $spin (loop $forever br $forever))
  (start $spin)
  (func (export "meta") (result i32) (i32.const 0)))
