#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12 (bookworm).
# Idempotent: packages already present are skipped, and the unpacked
# third-party bundles under deps/ are reused when their stamp matches.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
deps="$root/deps"

packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates curl file
  libboost1.81-dev libboost-url1.81-dev libboost-context1.81-dev
  libssl-dev zlib1g-dev libbrotli-dev libcurl4-openssl-dev libsrtp2-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev libre2-dev
  libsqlite3-dev sqlite3 libpq-dev postgresql
  liblmdb-dev libleveldb-dev
  libargon2-dev argon2 libjwt-dev liboath-dev oathtool
  libgmp-dev libhowardhinnant-date-dev libvalijson-dev python3-jsonschema
  libzip-dev libarchive-dev libyaml-cpp-dev libpugixml-dev libxlsxwriter-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev cmark-gfm libgumbo-dev libwebp-dev libmagic-dev libvips-dev
  libgif-dev libpng-dev libjpeg62-turbo-dev webp giflib-tools
  libssh-dev libgit2-dev libdtl-dev libunwind-dev libicu-dev libexpat1-dev libxml2-utils
  openssh-server patch diffutils
  imagemagick libjsonnet-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libc-ares2 libuv1 libicu72 libnghttp2-14
  pebble
  age expect python3 python3-aiortc python3-jwt python3-aiosmtpd python3-croniter python3-openpyxl python3-pil python3-websockets wrk
  python3-fastapi python3-uvicorn python3-uvloop python3-httptools python3-cryptography python3-yaml python3-lmdb yamllint
  python3-html5lib python3-pygments python3-wcmatch python3-networkx
  esbuild python3-fonttools python3-brotli libarchive-tools python3-base58
  fonts-comic-neue fonts-fantasque-sans fonts-wqy-microhei
  openssl time bc procps iproute2
  ripgrep
  coturn
  podman runc busybox-static
  clang libclang-rt-14-dev llvm
  chromium librsvg2-bin poppler-utils
  ffmpeg
  wabt wasi-libc libclang-rt-14-dev-wasm32 lld
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

export DEBIAN_FRONTEND=noninteractive
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# coturn is here for its client utilities (the TURN tests' outside peers);
# its daemon would hold port 3478, so it stays off.
if [ -e /etc/systemd/system/multi-user.target.wants/coturn.service ]; then
  if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
    systemctl disable --now coturn >/dev/null 2>&1 || true
  fi
  rm -f /etc/systemd/system/multi-user.target.wants/coturn.service
fi

# The remote machine tests log in to a loopback sshd as this unprivileged
# account; "*" (not "!") keeps it without a password yet not locked.
if ! id -u terminal-ssh >/dev/null 2>&1; then
  useradd --create-home --shell /bin/sh terminal-ssh
  usermod -p '*' terminal-ssh
fi

mkdir -p "$deps"

# V8 comes from Debian's libnode. A nodejs package from another source blocks a
# plain install, so the two .deb files are unpacked into deps/ instead.
node_ver="18.20.4+dfsg-1~deb12u3"
if [[ "$(cat "$deps/libnode.stamp" 2>/dev/null)" != "$node_ver" ]]; then
  echo "install-deps: unpacking libnode $node_ver into deps/"
  tmp="$(mktemp -d)"
  (cd "$tmp" && apt-get download -qq "libnode108=$node_ver" "libnode-dev=$node_ver" 2>/dev/null ||
     { apt-get update -qq && apt-get download -qq "libnode108=$node_ver" "libnode-dev=$node_ver"; })
  rm -rf "$deps/libnode"
  mkdir -p "$deps/libnode"
  for f in "$tmp"/*.deb; do dpkg-deb -x "$f" "$deps/libnode"; done
  rm -rf "$tmp"
  echo "$node_ver" > "$deps/libnode.stamp"
fi

# DuckDB: the shared library from the npm bindings package, the header from
# the duckdb package of the same version.
duck_ver="1.4.4"
duck_bind="1.4.4-r.4"
if [[ "$(cat "$deps/duckdb.stamp" 2>/dev/null)" != "$duck_bind" ]]; then
  echo "install-deps: unpacking DuckDB $duck_ver into deps/"
  tmp="$(mktemp -d)"
  (cd "$tmp" && npm pack --silent "@duckdb/node-bindings-linux-x64@$duck_bind" "duckdb@$duck_ver" >/dev/null)
  rm -rf "$deps/duckdb"
  mkdir -p "$deps/duckdb/lib" "$deps/duckdb/include" "$tmp/b" "$tmp/h"
  tar -xzf "$tmp"/duckdb-node-bindings-linux-x64-*.tgz -C "$tmp/b"
  tar -xzf "$tmp"/duckdb-"$duck_ver".tgz -C "$tmp/h"
  find "$tmp/b" -name 'libduckdb.so' -exec cp {} "$deps/duckdb/lib/" \;
  hdr="$(find "$tmp/h" -name duckdb.h | head -n 1)"
  [[ -n "$hdr" ]] || { echo "install-deps: duckdb.h not found in duckdb@$duck_ver" >&2; exit 1; }
  cp "$hdr" "$deps/duckdb/include/"
  [[ -f "$deps/duckdb/lib/libduckdb.so" ]] || { echo "install-deps: libduckdb.so not found" >&2; exit 1; }
  rm -rf "$tmp"
  echo "$duck_bind" > "$deps/duckdb.stamp"
fi

# npm_pinned DIR STAMP PKG...: installs the pinned npm packages PKG... afresh
# into deps/DIR whenever deps/DIR.stamp does not hold STAMP.
npm_pinned() {
  local dir="$1" stamp="$2"
  shift 2
  [[ "$(cat "$deps/$dir.stamp" 2>/dev/null)" == "$stamp" ]] && return 0
  echo "install-deps: installing $* into deps/$dir"
  rm -rf "${deps:?}/$dir"
  npm install --silent --no-audit --no-fund --save-exact --prefix "$deps/$dir" "$@" >/dev/null
  echo "$stamp" > "$deps/$dir.stamp"
}

# technicalindicators: an independent implementation the indicator tests
# compare against under node (not part of the build).
ta_ver="3.1.0"
npm_pinned node-ta "$ta_ver" "technicalindicators@$ta_ver"

# The npm WebSocket library: the test peer of the browser socket /echo.
if [[ ! -f "$deps/node-ws/node_modules/ws/package.json" ]]; then
  echo "install-deps: installing the npm package ws into deps/node-ws"
  npm install --silent --no-audit --no-fund --prefix "$deps/node-ws" ws@8 >/dev/null
fi
# hyparquet beside it: reads the market proxy's Parquet exports in its tests.
if [[ ! -f "$deps/node-ws/node_modules/hyparquet/package.json" ]]; then
  echo "install-deps: installing the npm package hyparquet into deps/node-ws"
  npm install --silent --no-audit --no-fund --prefix "$deps/node-ws" hyparquet@1 >/dev/null
fi

# nyse-holidays: an independent NYSE holiday calendar the session bell's
# calendar tests compare against under node (not part of the build).
nyse_ver="1.2.0"
npm_pinned node-nyse "$nyse_ver" "nyse-holidays@$nyse_ver"

# telegram-test-api: a Bot API server the Telegram channel tests poll and
# send to (not part of the build).
tg_ver="4.2.1"
npm_pinned node-telegram "$tg_ver" "telegram-test-api@$tg_ver"

# The npm MCP SDK: its client is the peer of the /mcp endpoint's tests (not
# part of the build).
mcp_sdk_ver="1.32.3"
npm_pinned node-mcp "$mcp_sdk_ver" "@modelcontextprotocol/sdk@$mcp_sdk_ver"
# The npm MCP test server: the outside server the agents' MCP client is
# tested against over stdio (not part of the build).
mcp_everything_ver="2026.8.31"
npm_pinned node-mcp-everything "$mcp_everything_ver" "@modelcontextprotocol/server-everything@$mcp_everything_ver"

# The web client's browser test (not part of the build): playwright-core
# drives Debian's chromium, otpauth makes second-factor codes, jsqr reads the
# QR code back, axe-core checks accessibility; qrcode-generator is the QR
# encoder whose one file is copied into frontend-dist/vendor/.
browser_pkgs="playwright-core@1.66.0 otpauth@9.6.0 jsqr@1.4.0 axe-core@4.14.1 qrcode-generator@2.0.4"
# shellcheck disable=SC2086
npm_pinned node-browser "$browser_pkgs" $browser_pkgs

# The npm Extism host: a second host the plugin tests run the same C test
# plugins under (not part of the build).
extism_ver="1.0.3"
npm_pinned node-extism "$extism_ver" "@extism/extism@$extism_ver"

# The npm AI SDKs: their streaming readers are the peers of the LLM client's
# tests and benchmark, reading the same canned streams from the loopback fake
# AI server (not part of the build).
ai_sdk_pkgs="openai@6.30.1 @anthropic-ai/sdk@1.23.0 @google/genai@1.52.0"
# shellcheck disable=SC2086
npm_pinned node-ai "$ai_sdk_pkgs" $ai_sdk_pkgs

# The Copilot CLI (npm @github/copilot, pinned): the server runs it in its
# stdio server mode for "github_copilot_cli" connections; its tests start it.
copilot_ver="1.0.102"
npm_pinned node-copilot "$copilot_ver" "@github/copilot@$copilot_ver"

# Coding agents over the Agent Client Protocol (not part of the build): the
# Claude agent is the real peer of the client's tests, the protocol SDK's
# JSON schema (checked with ajv) validates every line the client writes, and
# the MCP inspector's CLI drives the tool bridge's shim.
acp_pkgs="@zed-industries/claude-agent-acp@0.23.1 @agentclientprotocol/sdk@2.12.1 ajv@8.20.0 @modelcontextprotocol/inspector-cli@1.0.5"
# shellcheck disable=SC2086
npm_pinned node-acp "$acp_pkgs" $acp_pkgs

# Node-RED: the reference the data pipes benchmark runs the same chain
# under (bench/datapipes/nodered_bench.js; not part of the build).
nodered_ver="5.0.7"
npm_pinned node-red "$nodered_ver" "node-red@$nodered_ver"
# The Nunito faces the web client ships as the whiteboard's "normal" font,
# beside Debian's Comic Neue ("hand") and Fantasque Sans Mono ("code"); the
# build copies them into the client tree, and the whiteboard core's metric
# tables are generated from the same files (scripts/wb-font-metrics.py).
# WenQuanYi Micro Hei is the system CJK font the browser test falls back to.
fonts_ver="5.3.1"
npm_pinned node-fonts "$fonts_ver" "@fontsource/nunito@$fonts_ver"

# dagre: the layered graph layout of the whiteboard core's diagrams, bundled
# into the core script from deps/node-dagre.
dagre_ver="3.1.4"
npm_pinned node-dagre "$dagre_ver" "@dagrejs/dagre@$dagre_ver"

# The web client's own packages, pinned in frontend/package-lock.json and
# bundled by esbuild into frontend-dist at build time (no network at run
# time). npm ci runs again only when the lock file changed.
lock_sum="$(sha256sum "$root/frontend/package-lock.json" | cut -d' ' -f1)"
if [[ "$(cat "$root/frontend/node_modules/.lock.stamp" 2>/dev/null)" != "$lock_sum" ]]; then
  echo "install-deps: installing the web client's packages (npm ci in frontend/)"
  (cd "$root/frontend" && npm ci --silent --no-audit --no-fund >/dev/null)
  echo "$lock_sum" > "$root/frontend/node_modules/.lock.stamp"
fi

echo "install-deps: done"
