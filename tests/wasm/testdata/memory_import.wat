;; Asks the host for a memory, which the host never gives.
(module
  (import "env" "memory" (memory 1))
  (func (export "run")))
