# Sourced by the backup scripts. restore_moved TERMINAL WORK: restores
# WORK/inst.zip.age (passphrase "pass phrase") in WORK/b as an operator
# answers the prompts through expect: the data directory is moved to
# WORK/b/appdata and the secret stored in the credential store WORK/creds-b.
# The transcript is WORK/restore.log; a failure prints it and exits.
restore_moved() {
  local terminal=$1 work=$2
  cat > "$work/restore.exp" <<EXP
set timeout 120
# A prompt that never shows fails the run at once instead of feeding the
# next answer to the wrong question.
proc want {text} {
  expect {
    -exact \$text {}
    timeout { puts "\ntimed out waiting for: \$text"; exit 2 }
    eof { puts "\nthe program ended before: \$text"; exit 2 }
  }
}
cd "$work/b"
set env(KVT_CREDENTIAL_DIR) "$work/creds-b"
spawn "$terminal" backup restore -i "$work/inst.zip.age"
want "Enter backup password: "
send "pass phrase\r"
want "Do you want to remap this path? (y/n): "
send "y\r"
want "Enter new path: "
send "$work/b/appdata\r"
want "Proceed with restore? (y/n): "
send "y\r"
want "restore the encryption secret to OS keyring? (y/n): "
send "yes\r"
want "Restore completed successfully!"
expect eof
lassign [wait] pid spawnid os code
exit \$code
EXP
  expect -f "$work/restore.exp" >"$work/restore.log" 2>&1 || { cat "$work/restore.log"; exit 1; }
}
