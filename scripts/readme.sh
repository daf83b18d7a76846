#!/usr/bin/env bash
# The README's commands as a newcomer runs them: from a fresh clone of the
# committed tree (in build/readme/clone), each fenced `sh` block in a shell of
# its own, from the top of the clone, in the README's order, as printed. A
# block whose paragraph before it starts "> Not run by scripts/readme.sh:" is
# skipped, and named with its reason; `python` blocks run with /usr/bin/python3;
# any other block that is not `text` and not marked fails. Needs a machine
# without the package (the README installs it); removes it again at the end.
# Run as root (or through sudo). The last line: readme: N passed, N failed, N skipped.
set -uo pipefail
cd "$(dirname "$0")/.."
top=$PWD
work=$top/build/readme
passed=0 failed=0 skipped=0

installed() { dpkg-query -W -f='${Status}' velmorvault 2>/dev/null | grep -q 'install ok installed'; }
if installed; then
  echo "not ok - the README check needs a machine without the velmorvault package"
  echo "readme: 0 passed, 1 failed, 0 skipped"
  exit 1
fi
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
rm -rf "$work"
mkdir -p "$work"
trap 'installed && $sudo dpkg -r velmorvault >/dev/null; rm -rf "$work"' EXIT
if ! git clone -q "$top" "$work/clone"; then
  echo "not ok - git clone of $top"
  echo "readme: 0 passed, 1 failed, 0 skipped"
  exit 1
fi

# One line a block, "NUMBER<TAB>LANGUAGE<TAB>SECTION<TAB>SKIP REASON", its
# text in $work/block-NUMBER.
/usr/bin/python3 - "$work/clone/README.md" "$work" >"$work/blocks" <<'PY'
import sys
marker = "> Not run by scripts/readme.sh:"
section, paragraph, last, block, number = "", [], [], None, 0
for line in open(sys.argv[1], encoding="utf-8"):
    if block is not None:
        if line.startswith("```"):
            number += 1
            open(f"{sys.argv[2]}/block-{number}", "w").write("".join(block))
            before = paragraph or last
            reason = before[0][len(marker):].strip() if before and before[0].startswith(marker) else ""
            print(f"{number}\t{language}\t{section}\t{reason}")
            block, paragraph, last = None, [], []
        else:
            block.append(line)
    elif line.startswith("```"):
        language, block = line[3:].strip(), []
    elif line.startswith("#"):
        section, paragraph, last = line.lstrip("#").strip(), [], []
    elif line.startswith("    ") and not paragraph and not (last and last[0].startswith(("-", "|"))):
        # An indented code block, which the check would not see; a list
        # item's continuation is not one.
        print(f"0\tindented\t{section}\t")
        paragraph.append(line.strip())
    elif line.strip():
        paragraph.append(line.strip())
    elif paragraph:
        last, paragraph = paragraph, []
PY

start=$SECONDS
while IFS=$'\t' read -r number language section reason; do
  name="block $number ($section)"
  file=$work/block-$number
  case $language in
    text) continue ;;
    indented)
      failed=$((failed + 1))
      echo "not ok - an indented block in $section: fence it as \`sh\` (run) or \`text\` (not commands)"
      continue ;;
  esac
  if [ -n "$reason" ]; then
    skipped=$((skipped + 1))
    echo "skip - $name: $reason"
    continue
  fi
  case $language in
    sh) runner=(bash -e -o pipefail "$file") ;;
    python) runner=(/usr/bin/python3 "$file") ;;
    *)
      failed=$((failed + 1))
      echo "not ok - $name: a \`$language\` block that is neither run nor marked \"> Not run by scripts/readme.sh: ...\""
      continue ;;
  esac
  # The environment of a fresh login: no trace, the default PINs.
  if (cd "$work/clone" && env -u DEBUG -u VELMORVAULT_USER_PIN -u VELMORVAULT_SO_PIN \
    timeout 1200 "${runner[@]}" </dev/null >"$work/out-$number" 2>&1); then
    passed=$((passed + 1))
    echo "ok - $name"
  else
    status=$?
    failed=$((failed + 1))
    echo "not ok - $name, exit status $status:"
    sed 's/^/#   /' "$file"
    echo "#   printed:"
    tail -n 30 "$work/out-$number" | sed 's/^/#   /'
  fi
done <"$work/blocks"
echo "# $((SECONDS - start)) s"
[ $((passed + failed)) -gt 0 ] || failed=$((failed + 1))
echo "readme: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
