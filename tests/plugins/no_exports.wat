;; A module that exports nothing the host calls.
(module
  (memory (export "memory") 1)
  (func (export "noop") (result i32) (i32.const 0)))
