#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine.
# Idempotent: on a machine that already has everything it only checks.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
python=${PYTHON:-python3}

sudo_() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

debian_packages=(g++ cmake make binutils libgtest-dev libgmock-dev libbenchmark-dev
                 libboost-serialization-dev libeigen3-dev)
missing=()
for p in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_ apt-get update -qq
  sudo_ env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# parallel-hashmap is header-only and packaged only from Debian 13 on: fetch that one
# package under a private apt configuration so the system's sources stay untouched.
if ! dpkg-query -W -f='${Status}' libparallel-hashmap-dev 2>/dev/null | grep -q "install ok installed"; then
  echo "setup: fetching libparallel-hashmap-dev from Debian 13"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/lists/partial" "$tmp/cache/archives/partial"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main" \
    > "$tmp/sources.list"
  apt_opts=(-o "Dir::Etc::SourceList=$tmp/sources.list" -o "Dir::Etc::SourceParts=/nonexistent"
            -o "Dir::State::Lists=$tmp/lists" -o "Dir::Cache=$tmp/cache"
            -o "APT::Sandbox::User=root" -o "Debug::NoLocking=1")
  apt-get "${apt_opts[@]}" update -qq
  (cd "$tmp" && apt-get "${apt_opts[@]}" download libparallel-hashmap-dev)
  sudo_ dpkg -i "$tmp"/libparallel-hashmap-dev_*.deb
fi

if ! "$python" - "$here/requirements.txt" <<'PY'
import sys, importlib.metadata as md, re
ok = True
for line in open(sys.argv[1]):
    line = line.split('#')[0].strip()
    if not line:
        continue
    name = re.split(r'[<>=!~]', line)[0]
    try:
        v = md.version(name)
    except md.PackageNotFoundError:
        ok = False; continue
    if '==' in line and v != line.split('==')[1]:
        ok = False
sys.exit(0 if ok else 1)
PY
then
  echo "setup: installing Python packages"
  "$python" -m pip install -q --disable-pip-version-check -r "$here/requirements.txt"
fi
