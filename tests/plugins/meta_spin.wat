;; A plugin whose "meta" export never returns.
(module
  (memory (export "memory") 1)
  (func (export "meta") (result i32)
    (loop $forever br $forever)
    (i32.const 0)))
