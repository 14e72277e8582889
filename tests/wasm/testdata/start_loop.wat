;; Its start function never returns.
(module
  (import "env" "started" (func $started))
  (func $start call $started (loop $forever br $forever))
  (start $start))
