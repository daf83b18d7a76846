#!/usr/bin/env bash
# The commands of the README and of docs/*.md as a newcomer runs them: from
# a fresh clone of the committed tree (in build/readme/clone), each fenced `sh`
# block in a shell of its own, from the top of the clone, in the order of the
# documents (README.md, then docs/ by name) and in each document's, as
# printed. A block whose paragraph before it starts
# "> Not run by scripts/readme.sh:" is skipped, and named with its reason;
# `python` blocks run with /usr/bin/python3; any other block that is not `text`
# and not marked fails. A relative link to a file or a heading that does not
# exist fails, as a test of its own. Needs a machine without the package (the
# README installs it); removes it again at the end. Run as root (or through
# sudo). The last line: readme: N passed, N failed, N skipped.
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

# One line a block, "NUMBER<TAB>LANGUAGE<TAB>DOCUMENT: SECTION<TAB>SKIP REASON",
# its text in $work/block-NUMBER; the README first, then docs/ by name. Every
# relative link that names a missing file, or a heading its page does not
# have, is a line of $work/links.
/usr/bin/python3 - "$work/clone" "$work" >"$work/blocks" <<'PY'
import glob, os, re, sys
top, work = sys.argv[1], sys.argv[2]
marker = "> Not run by scripts/readme.sh:"
documents = ["README.md"] + sorted(os.path.relpath(p, top) for p in glob.glob(f"{top}/docs/*.md"))

def anchor(heading):
    # GitHub's: lower case, no punctuation but "-" and "_", a space a "-".
    return re.sub(r"[^\w\- ]", "", heading.replace("`", "").strip().lower()).replace(" ", "-")

def prose(path):
    # The lines outside fenced blocks, and the anchors of the headings.
    lines, anchors, fenced = [], set(), False
    for line in open(path, encoding="utf-8"):
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced:
            lines.append(line)
            if line.startswith("#"):
                base = name = anchor(line.lstrip("#"))
                n = 0
                while name in anchors:
                    n += 1
                    name = f"{base}-{n}"
                anchors.add(name)
    return lines, anchors

pages = {d: prose(f"{top}/{d}") for d in documents}
problems, checked = [], 0
for document, (lines, _) in pages.items():
    for line in lines:
        for target in re.findall(r"\]\(([^)\s]+)\)", re.sub(r"`[^`]*`", "", line)):
            if re.match(r"[a-z][a-z0-9+.-]*:", target):
                continue  # a URL, not a file of the tree
            checked += 1
            path, _, name = target.partition("#")
            where = os.path.normpath(os.path.join(os.path.dirname(document), path)) if path else document
            if not os.path.exists(f"{top}/{where}"):
                problems.append(f"{document}: {target}: no file {where}")
            elif name and where.endswith(".md"):
                if name not in (pages[where][1] if where in pages else prose(f"{top}/{where}")[1]):
                    problems.append(f"{document}: {target}: no heading #{name} in {where}")
with open(f"{work}/links", "w") as out:
    out.write(f"{checked}\n" + "".join(p + "\n" for p in problems))

number = 0
for document in documents:
    section, paragraph, last, block = "", [], [], None
    for line in open(f"{top}/{document}", encoding="utf-8"):
        if block is not None:
            if line.startswith("```"):
                number += 1
                open(f"{work}/block-{number}", "w").write("".join(block))
                before = paragraph or last
                reason = before[0][len(marker):].strip() if before and before[0].startswith(marker) else ""
                print(f"{number}\t{language}\t{document}: {section}\t{reason}")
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
            print(f"0\tindented\t{document}: {section}\t")
            paragraph.append(line.strip())
        elif line.strip():
            paragraph.append(line.strip())
        elif paragraph:
            last, paragraph = paragraph, []
PY

# The links between the documents: one test.
links=$(head -n 1 "$work/links")
if [ "$(wc -l <"$work/links")" -eq 1 ]; then
  passed=$((passed + 1))
  echo "ok - links: $links relative links name a file and a heading that exist"
else
  failed=$((failed + 1))
  echo "not ok - links: of $links relative links, these name nothing:"
  tail -n +2 "$work/links" | sed 's/^/#   /'
fi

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
