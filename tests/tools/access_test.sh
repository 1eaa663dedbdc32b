#!/usr/bin/env bash
# Who may read and who may write `orvik serve`, checked with real clients:
# promtool over https with basic credentials, a Prometheus server scraping
# /metrics with TLS and basic auth, curl with and without a client
# certificate, writes off unless enabled, and the server CPU that floods of
# credentials cost. Certificates are made here with openssl.
# Usage: access_test.sh ORVIK SNAPSHOTS.jsonl    (exits 77 when a client is missing)
set -euo pipefail
orvik=$1
examples=$2
for tool in promtool prometheus curl openssl python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool not installed (scripts/bootstrap installs it)"; exit 77; }
done
python3 -W ignore -c 'import crypt' 2>/dev/null || { echo "skipped: python3 has no crypt module to make bcrypt hashes"; exit 77; }
. "$(dirname "$0")/serve_lib.sh"

# A CA, a server certificate for 127.0.0.1 and a client certificate, for a day.
pki=$work/pki
mkdir -p "$pki"
make_cert() {
  local name=$1 usage=$2 extra=${3:-}
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=orvik test $name" \
    -keyout "$pki/$name.key" -out "$pki/$name.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=%s\n%s' "$usage" "$extra" >"$pki/$name.ext"
  openssl x509 -req -in "$pki/$name.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" -CAcreateserial -days 1 \
    -extfile "$pki/$name.ext" -out "$pki/$name.crt" 2>/dev/null || fail "openssl could not sign the $name certificate"
}
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "/CN=orvik test CA" \
  -keyout "$pki/ca.key" -out "$pki/ca.crt" 2>/dev/null || fail "openssl could not make the CA"
make_cert server serverAuth $'subjectAltName=IP:127.0.0.1\n'
make_cert client clientAuth

password='correct horse'
hash=$(python3 -W ignore -c 'import crypt, sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10)))' "$password")
cat >"$work/web.yml" <<YML
tls_server_config:
  cert_file: pki/server.crt
  key_file: pki/server.key
basic_auth_users:
  alice: $hash
YML
cat >"$work/mtls.yml" <<YML
tls_server_config:
  cert_file: pki/server.crt
  key_file: pki/server.key
  client_ca_file: pki/ca.crt
  client_auth_type: RequireAndVerifyClientCert
  min_version: TLS12
YML

# The status curl got for a request (000: no HTTP answer at all).
status_of() { curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$@" || true; }

echo "== a broken configuration file stops the start"
for broken in "tls_server_config:\n  cert_file: pki/server.crt\n  key_file: pki/server.key\n  cert_fil: x\n|tls_server_config.cert_fil: unknown key" \
              "tls_server_config:\n  cert_file: pki/none.crt\n  key_file: pki/server.key\n|cannot open tls_server_config.cert_file" \
              "tls_server_config:\n  cert_file: pki/server.crt\n  key_file: pki/client.key\n|tls_server_config.key_file" \
              "basic_auth_users:\n  alice: plain\n|basic_auth_users.alice: not a bcrypt hash"; do
  printf "${broken%%|*}" >"$work/broken.yml"
  rc=0
  timeout 10 "$orvik" serve --listen 127.0.0.1:0 --web.config.file "$work/broken.yml" 2>"$work/broken.err" || rc=$?
  [ "$rc" = 2 ] || fail "a broken web config ($(cat "$work/broken.err")) exited $rc, expected 2"
  grep -qF "${broken#*|}" "$work/broken.err" || fail "expected \"${broken#*|}\" in: $(cat "$work/broken.err")"
  echo "refused: $(cat "$work/broken.err")"
done

# The example hour lies in 2023: /metrics shows it only with an age limit
# that reaches back that far.
start_orvik secured --snapshots "$examples" --web.config.file "$work/web.yml" --metrics.max-age 100y
secured=$url secured_pid=$pid
[[ $secured == https://* ]] || fail "the server does not say it serves https: $secured"
last=$(python3 -c 'import json, sys; print(json.loads(open(sys.argv[1]).readlines()[-1])["timestamp_ms"] // 1000)' "$examples")
authed=https://alice:${password// /%20}@127.0.0.1:$port

echo "== promtool over https with basic auth"
out=$(SSL_CERT_FILE=$pki/ca.crt pt query instant --time="$last" "$authed" windows_memory_load_percent 2>&1) \
  || fail "promtool with credentials and the CA: $out"
echo "$out"
[ -n "$(value_of "$out")" ] || fail "promtool printed no value"
for who in "https://127.0.0.1:$port|without credentials" "https://alice:wrong@127.0.0.1:$port|with a wrong password"; do
  rc=0
  out=$(SSL_CERT_FILE=$pki/ca.crt pt query instant "${who%%|*}" windows_memory_load_percent 2>&1) || rc=$?
  [ "$rc" != 0 ] && grep -q 401 <<<"$out" || fail "promtool ${who#*|} exited $rc: $out"
  echo "${who#*|}: $out"
done
rc=0
out=$(env -u SSL_CERT_FILE timeout 20 promtool query instant "$authed" windows_memory_load_percent 2>&1) || rc=$?
[ "$rc" != 0 ] && grep -qi 'certificate' <<<"$out" || fail "promtool without the CA exited $rc: $out"
echo "without the CA: $out"

echo "== what is open and what is closed"
[ "$(status_of --cacert "$pki/ca.crt" "https://127.0.0.1:$port/-/healthy")" = 200 ] || fail "/-/healthy is not open"
[ "$(status_of --cacert "$pki/ca.crt" "https://127.0.0.1:$port/metrics")" = 401 ] || fail "/metrics is open"
curl -s -D "$work/401.head" -o "$work/401.body" --max-time 10 --cacert "$pki/ca.crt" "https://127.0.0.1:$port/api/v1/labels" || true
grep -qi '^WWW-Authenticate: Basic realm=' "$work/401.head" || fail "no WWW-Authenticate: $(cat "$work/401.head")"
grep -q '"errorType":"unauthorized"' "$work/401.body" || fail "401 body: $(cat "$work/401.body")"
[ "$(status_of --cacert "$pki/ca.crt" "$authed/metrics")" = 200 ] || fail "/metrics refused with credentials"
[ "$(status_of "http://127.0.0.1:$port/metrics")" = 000 ] || fail "plain HTTP was answered on the TLS port"
# Writes are off unless enabled: the path does not exist, even with credentials.
[ "$(status_of --cacert "$pki/ca.crt" -X POST --data-binary '[{"name":"w","value":1}]' "$authed/api/v1/snapshot")" = 404 ] \
  || fail "POST /api/v1/snapshot is not 404 without --web.enable-write"

echo "== prometheus scraping /metrics over https with basic auth"
prom_port=$(free_port)
cat >"$work/prometheus.yml" <<YML
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: orvik
    scheme: https
    tls_config: {ca_file: $pki/ca.crt}
    basic_auth: {username: alice, password: '$password'}
    static_configs: [{targets: ['127.0.0.1:$port']}]
  - job_name: intruder
    scheme: https
    tls_config: {ca_file: $pki/ca.crt}
    basic_auth: {username: alice, password: wrong}
    static_configs: [{targets: ['127.0.0.1:$port']}]
YML
launch_prometheus prometheus "$prom_port"
deadline=$((SECONDS + 60))
out=""
until [ -n "$(value_of "$out")" ]; do
  [ "$SECONDS" -lt "$deadline" ] || fail "prometheus did not answer for a scraped series within 60 s (last: $out)"
  sleep 1
  out=$(pt query instant "http://127.0.0.1:$prom_port" 'windows_memory_load_percent{job="orvik"}' 2>&1) || true
done
echo "$out"
# Each target is scraped at its own offset within the interval, so the
# intruder may not have been tried yet when the first series shows up.
health=""
until [ -n "$health" ] && ! grep -q ' unknown ' <<<"$health"; do
  [ "$SECONDS" -lt "$deadline" ] || fail "prometheus did not scrape both targets within 60 s (last: $health)"
  targets=$(curl -sf --max-time 10 "http://127.0.0.1:$prom_port/api/v1/targets") || fail "prometheus /api/v1/targets"
  health=$(python3 -c '
import json, sys
for t in json.loads(sys.argv[1])["data"]["activeTargets"]:
    print(t["labels"]["job"], t["health"], t["lastError"] or "-")' "$targets")
  grep -q ' unknown ' <<<"$health" && sleep 1
done
echo "$health"
grep -q '^orvik up' <<<"$health" || fail "the orvik target is not up"
grep -q '^intruder down .*401' <<<"$health" || fail "the target with a wrong password is not down with 401"

echo "== client certificates (RequireAndVerifyClientCert)"
start_orvik mtls --web.config.file "$work/mtls.yml" --web.enable-write
mtls=https://127.0.0.1:$port
out=$(curl -sS -o /dev/null --max-time 10 --cacert "$pki/ca.crt" "$mtls/metrics" 2>&1) \
  && fail "a client without a certificate was served"
echo "without a client certificate: $out"
code=$(status_of --cacert "$pki/ca.crt" --cert "$pki/client.crt" --key "$pki/client.key" \
  -X POST --data-binary '[{"name":"written","value":7}]' "$mtls/api/v1/snapshot")
[ "$code" = 200 ] || fail "POST /api/v1/snapshot with --web.enable-write and a client certificate: $code"
out=$(curl -sf --max-time 10 --cacert "$pki/ca.crt" --cert "$pki/client.crt" --key "$pki/client.key" \
  "$mtls/api/v1/query?query=written") || fail "query with a client certificate"
python3 -c 'import json, sys; sys.exit(json.loads(sys.argv[1])["data"]["result"][0]["value"][1] != "7")' "$out" \
  || fail "the written sample is not answered: $out"
echo "with the client certificate: snapshot written and answered"

echo "== server CPU of authentication floods"
cpu_ms() { awk '{ print ($14 + $15) * 10 }' "/proc/$secured_pid/stat"; }
# One curl for each flood ("#" in the credentials: the request's number),
# keeping its connection, so that the server's work
# is what is measured and not 200 handshakes.
flood() {
  local credentials=$1 count=$2 i
  for i in $(seq "$count"); do
    printf 'url = "https://%s@127.0.0.1:%s/api/v1/query?query=windows_memory_load_percent"\noutput = /dev/null\n' \
      "${credentials//#/$i}" "${secured##*:}"
  done >"$work/flood.cfg"
  curl -s --max-time 60 --cacert "$pki/ca.crt" -w '%{http_code}\n' -K "$work/flood.cfg" | sort | uniq -c
}
[ "$(getconf CLK_TCK)" = 100 ] || fail "the CPU figures below assume 100 clock ticks a second"
before=$(cpu_ms); answers=$(flood "alice:wrong" 200); wrong_ms=$(($(cpu_ms) - before))
grep -qx ' *200 401' <<<"$answers" || fail "200 wrong: $answers"
before=$(cpu_ms); answers=$(flood "alice:${password// /%20}" 200); right_ms=$(($(cpu_ms) - before))
grep -qx ' *200 200' <<<"$answers" || fail "200 right: $answers"
before=$(cpu_ms); answers=$(flood "alice:guess#" 20); guesses_ms=$(($(cpu_ms) - before))
grep -qx ' *20 401' <<<"$answers" || fail "20 guesses: $answers"
echo "server CPU: 200 requests with the same wrong password ${wrong_ms} ms, 200 with the right one ${right_ms} ms," \
  "20 different wrong passwords ${guesses_ms} ms (bcrypt cost 10, one round each)"
[ "$wrong_ms" -lt 1000 ] || fail "200 requests with the same wrong password cost ${wrong_ms} ms of server CPU"
[ "$right_ms" -lt 1000 ] || fail "200 requests with the right password cost ${right_ms} ms of server CPU"
echo "access_test: every client saw what it should"
