#!/usr/bin/env bash
# Coverage of what a system, developer or data tree holds, against libmagic.
#
# Over a fixed random sample of this machine's /usr/share and /usr/lib (and a
# Python site-packages tree, and a container image's unpacked root when
# ROOTFS names one), counts the files to which libmagic (`file`) gives a
# specific binary type and tells how many of them magpie answers only as
# text or unidentified, by libmagic type. The sample is drawn with a fixed
# seed from the sorted file list, so two builds on one machine see the same
# files.
#
#   bench/coverage.sh                    20,000 files of /usr/share and /usr/lib
#   SAMPLE=5000 bench/coverage.sh        a smaller sample
#   MAGPIE=/path/to/magpie bench/coverage.sh   another build (default build/magpie)
#   ROOTFS=/srv/rootfs bench/coverage.sh  also 5,000 files of an unpacked image
#   KEEP=dir bench/coverage.sh           keep the lists and answers in dir
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
magpie=${MAGPIE:-$root/build/magpie}
sample=${SAMPLE:-20000}
seed=${SEED:-magpie-coverage}
# Debian keeps its Python packages in dist-packages; pip's own tree is used
# when it holds anything.
site=${SITE:-$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])' 2>/dev/null || true)}
if [ -z "$site" ] || [ -z "$(ls -A "$site" 2>/dev/null)" ]; then site=/usr/lib/python3/dist-packages; fi
out=${KEEP:-$(mktemp -d)}
mkdir -p "$out"
[ -n "${KEEP:-}" ] || trap 'rm -rf "$out"' EXIT

# Regular files only, no names with a newline, sorted so the draw is stable.
list_files() { find "$@" -xdev -name $'*\n*' -prune -o -type f -readable -print 2>/dev/null | LC_ALL=C sort; }
draw() { shuf -n "$1" --random-source=<(yes "$seed"); }

{
  list_files /usr/share /usr/lib | draw "$sample"
  if [ -d "$site" ]; then list_files "$site" | draw $((sample / 10)); fi
  if [ -n "${ROOTFS:-}" ] && [ -d "$ROOTFS" ]; then list_files "$ROOTFS" | draw 5000; fi
} | awk '!seen[$0]++' >"$out/files"

file -b -f "$out/files" >"$out/file.txt"
file -b --mime-type -f "$out/files" >"$out/file-mime.txt"
"$magpie" --json -q --files-from "$out/files" >"$out/magpie.jsonl" 2>/dev/null || true

/usr/bin/python3 - "$out" <<'EOF'
import collections, json, re, sys
out = sys.argv[1]
paths = open(f"{out}/files", encoding="utf-8", errors="surrogateescape").read().split("\n")[:-1]
desc = open(f"{out}/file.txt", encoding="utf-8", errors="replace").read().split("\n")[:-1]
mime = open(f"{out}/file-mime.txt", encoding="utf-8", errors="replace").read().split("\n")[:-1]
answers = {}
for line in open(f"{out}/magpie.jsonl", encoding="utf-8", errors="surrogateescape"):
    r = json.loads(line)
    answers[r["path"]] = r

# libmagic names many binary formats it has no MIME type for (time-zone
# data, locale files), so the description decides: anything but text, bare
# "data" and empty files.
def specific_binary(d, m):
    if m.startswith(("text/", "inode/")) or m == "application/x-empty":
        return False
    return "text" not in d and d not in ("data", "empty") and not d.startswith("very short file")

# The kinds the system-tree work set out to cover, by libmagic's words.
KINDS = [("ELF", r"^ELF "), ("ar archive", r"^current ar archive"), ("Python bytecode", r"[Bb]yte-compiled Python|[Pp]ython .*byte-compiled"),
         ("LLVM bitcode", r"LLVM .*bitcode|LLVM IR bitcode"), ("terminfo", r"[Cc]ompiled (32-bit )?terminfo"),
         ("gettext catalogue", r"GNU message catalog"), ("OpenPGP", r"OpenPGP|PGP"),
         ("GLib schemas", r"GVariant Database"), ("ld.so.cache", r"ld\.so"), ("Mach-O", r"^Mach-O"),
         ("WebAssembly", r"WebAssembly"), ("Dalvik", r"Dalvik"), ("certificate or key", r"[Cc]ertificate|PEM|OpenSSH|private key|public key"),
         ("disk image", r"QEMU|VMware|VHD|Microsoft Disk Image|Squashfs|ext[234] filesystem|DOS/MBR|FAT \(|NTFS"),
         ("data-lake file", r"Apache Parquet|Apache ORC|Apache Avro|Apache Arrow|Hierarchical Data Format|NumPy|SQLite .*(journal|WAL)")]

def kind(d):
    for name, pattern in KINDS:
        if re.search(pattern, d):
            return name
    return None

total = missed = listed = listed_missed = 0
by_type = collections.Counter(); missed_by_type = collections.Counter()
for p, d, m in zip(paths, desc, mime):
    if not specific_binary(d, m) or p not in answers or "id" not in answers[p]:
        continue
    t = re.sub(r'"[^"]*"', '', d.split(",")[0]).strip()[:60]
    miss = answers[p].get("family") in ("text", "unidentified")
    total += 1; missed += miss; by_type[t] += 1; missed_by_type[t] += miss
    if kind(d):
        listed += 1; listed_missed += miss
pct = lambda a, b: 100.0 * a / b if b else 0.0
print(f"files sampled: {len(paths)}; libmagic gives a specific binary type to {total}")
print(f"answered text or unidentified by magpie: {missed} ({pct(missed, total):.1f} %)")
print(f"  over the listed kinds: {listed_missed} of {listed} ({pct(listed_missed, listed):.1f} %)")
print("\nmisses by libmagic type (top 25):")
for t, n in missed_by_type.most_common(25):
    if n: print(f"  {n:6d} of {by_type[t]:6d}  {t}")
EOF
