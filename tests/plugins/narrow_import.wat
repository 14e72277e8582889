;; A host function imported with i32 in and out, where the host offers i64.
(module
  (import "extism:host/user" "shout" (func $shout (param i32) (result i32)))
  (memory (export "memory") 1)
  (func (export "handle_command") (result i32)
    (call $shout (i32.const 0))))
