#!/usr/bin/env bash
# Fetches the USearch 2.16.5 headers into deps/usearch/include/usearch.
# The npm registry only carries 2.16.10, whose three headers differ from 2.16.5
# in the patch-version line alone; that line is restored and every file is
# checked against the 2.16.5 checksums. A mismatch stops the set-up.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dest="$root/deps/usearch/include/usearch"
sums="f6ec7cf439eac972aae6fa758d37752c1224d18c50fa3b3659e1a26d22aaacb0  index.hpp
1148e97407bb8ccc6411a7cb12448494e94d88d4ee3f255742292d1edeac2f69  index_dense.hpp
f9e187fadd9293cad8208d90b68fd1dc6816229ed337410da080557cbcb83caa  index_plugins.hpp"

if [ -d "$dest" ] && (cd "$dest" && echo "$sums" | sha256sum --check --status); then
  echo "usearch 2.16.5 headers: present and verified"
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack usearch@2.16.10 --silent >/dev/null)
tar -xzf "$work"/usearch-2.16.10.tgz -C "$work"
src="$work/package/include/usearch"
sed -i 's/^#define USEARCH_VERSION_PATCH 10$/#define USEARCH_VERSION_PATCH 5/' "$src/index.hpp"
if ! (cd "$src" && echo "$sums" | sha256sum --check --quiet); then
  echo "error: the restored USearch headers do not match the 2.16.5 checksums; refusing to use them" >&2
  exit 1
fi
mkdir -p "$dest"
cp "$src"/index.hpp "$src"/index_dense.hpp "$src"/index_plugins.hpp "$dest"/
echo "usearch 2.16.5 headers: fetched and verified"
