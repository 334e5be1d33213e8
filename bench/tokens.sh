# What bench/run and bench/calls share: making a bench token whose first
# certificate is the one the key signs for, and checking that signprobe signs
# on it as pkcs11-tool does (and that a chosen certificate's run signs);
# making a token of N keys, one a certificate, for --all. Sourced; the script sets root, build, signprobe,
# maker, work (holding abc) and token_folders first.

# value <file> <name>: the value of a name=value line.
value() { sed -n "s/^$2=//p" "$1"; }

# The signature signprobe dumped, as one line of hex, most significant byte
# first, read by the tests' own account of it (tests/tools/signature_dump.cpp).
dumped_signature() { "$build/tests/signature-dump" read <"$1"; }

# token_env <n>: exports what every command needs to see only token n.
token_env() {
  export SOFTHSM2_CONF SIGNPROBE_MODULE
  SOFTHSM2_CONF=$(value "$work/token-$1.env" conf)
  SIGNPROBE_MODULE=$(value "$work/token-$1.env" module)
}

# Both signers must give the same signature: same key, same message.
check_signing() {
  local n=$1 f="$work/token-$1.env" status=0
  (
    token_env "$n"
    SIGNPROBE_PIN=$(value "$f" pin) "$signprobe" >"$work/check-$n.out" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
      echo "${0##*/}: signprobe's signing run failed on the $n-certificate token (status $status):" >&2
      tail -5 "$work/check-$n.out" >&2
      exit 1
    fi
    pkcs11-tool --module "$SIGNPROBE_MODULE" --login --pin "$(value "$f" pin)" --sign -m SHA1-RSA-PKCS \
      --id "$(value "$f" key_id)" -i "$work/abc" -o "$work/check-$n.sig" >/dev/null 2>&1
    if [ "$(dumped_signature "$work/check-$n.out")" != "$(od -An -v -tx1 "$work/check-$n.sig" | tr -d ' \n')" ]; then
      echo "${0##*/}: signprobe and pkcs11-tool disagree on the signature ($n certificates)" >&2
      exit 1
    fi
  )
}

# check_chosen <n> <command>: a chosen certificate's run signed (hyperfine
# ignores failures: a run without a key would be timed as fast).
check_chosen() {
  (
    token_env "$1"
    sh -c "$2" >"$work/chosen-$1.out" 2>&1 ||
      { echo "${0##*/}: a chosen certificate's run failed on the $1-certificate token: $2" >&2;
        tail -5 "$work/chosen-$1.out" >&2; exit 1; }
  )
}

make_token() {
  local n=$1 f="$work/token-$1.env" status=0
  echo "making a token of $n certificates" >&2
  SIGNPROBE_TEST_KEEP_TOKENS=1 "$maker" "$n" "bench $n" >"$f" 2>"$work/token-$n.err" || status=$?
  while read -r folder; do token_folders+=("$folder"); done < <(sed -n 's/^keeping folder //p' "$work/token-$n.err")
  if [ "$status" -ne 0 ]; then cat "$work/token-$n.err" >&2; exit 1; fi
  (
    token_env "$n"
    # SoftHSM lists objects in its own order, not the order they were made
    # in: the key pair takes the id of whichever certificate comes first.
    local first
    first=$(SIGNPROBE_PIN= "$signprobe" </dev/null 2>/dev/null | grep -A1 'select the first cert:$' |
            sed -n 's/^name = //p' | head -1) || true
    [ -n "$first" ] || { echo "${0##*/}: no first certificate on the $n-certificate token" >&2; exit 1; }
    local old new action=--set-id
    old=$(value "$f" key_id)
    new=$(printf %s "$first" | sha1sum | cut -c1-40)
    # The spare pair takes the first certificate's id, or goes where that
    # certificate has a pair of its own already (the chosen runs' two).
    if [ "$new" = "$(value "$f" self_id)" ] || [ "$new" = "$(value "$f" issued_id)" ]; then action=--delete-object; fi
    for type in privkey pubkey; do
      if [ "$action" = --set-id ]; then
        pkcs11-tool --module "$SIGNPROBE_MODULE" --login --pin "$(value "$f" pin)" --type "$type" --id "$old" \
          --set-id "$new" >/dev/null 2>&1
      else
        pkcs11-tool --module "$SIGNPROBE_MODULE" --login --pin "$(value "$f" pin)" --type "$type" --id "$old" \
          --delete-object >/dev/null 2>&1
      fi
    done
    sed -i "s/^key_id=.*/key_id=$new/" "$f"
    echo "first_label=$first" >>"$f"
    # Public objects besides the certificates, for bench/calls' floor.
    echo "public_keys=$(pkcs11-tool --module "$SIGNPROBE_MODULE" --list-objects --type pubkey 2>/dev/null |
      grep -c '^Public Key Object')" >>"$f"
  )
  check_signing "$n"
}

# make_keys_token <n>: token keys-<n>, every certificate with a key of its
# own, and the ids of its keys (for pkcs11-tool-each).
make_keys_token() {
  local n=$1 f="$work/token-keys-$1.env" status=0
  echo "making a token of $n certificates with a key each" >&2
  SIGNPROBE_TEST_KEEP_TOKENS=1 "$maker" "$n" "keys $n" keys >"$f" 2>"$work/token-keys-$n.err" || status=$?
  while read -r folder; do token_folders+=("$folder"); done < <(sed -n 's/^keeping folder //p' "$work/token-keys-$n.err")
  if [ "$status" -ne 0 ]; then cat "$work/token-keys-$n.err" >&2; exit 1; fi
  (
    token_env "keys-$n"
    pkcs11-tool --module "$SIGNPROBE_MODULE" --login --pin "$(value "$f" pin)" --list-objects --type privkey 2>/dev/null |
      sed -n 's/^\s*ID:\s*//p' >"$work/ids-keys-$n"
    [ "$(wc -l <"$work/ids-keys-$n")" -eq "$n" ] || { echo "${0##*/}: keys-$n holds no $n private keys" >&2; exit 1; }
  )
}
