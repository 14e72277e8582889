;; Imports add64 with 32-bit integers, where the host gives 64-bit ones.
(module
  (import "env" "add64" (func $add64 (param i32 i32) (result i32)))
  (func (export "run") (result i32) i32.const 1 i32.const 2 call $add64))
