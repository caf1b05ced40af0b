#!/usr/bin/env bash
# scripts/check-doc-links.py: the project's own README.md and docs/ have no
# broken relative link; and on a small tree of its own, the checker names
# exactly the links that are broken (a missing file, a missing heading) and
# passes those that hold (a Cyrillic heading, a repeated heading, a folder, a
# link inside code, a web address).
source "$(dirname "$0")/checks.sh"

checker="$REPO/scripts/check-doc-links.py"
command -v python3 >/dev/null || skip "python3 is missing"

report=$(python3 "$checker" "$REPO" 2>&1)
expect "README.md and docs/ have no broken link" test -z "$report"
[ -z "$report" ] || printf '%s\n' "$report"

tree=$(mktemp -d "${TMPDIR:-/tmp}/kv-doc-links.XXXXXX")
trap 'rm -rf -- "${tree:?}"' EXIT
mkdir -p "$tree/docs/ru" "$tree/scripts"
cat >"$tree/README.md" <<'MD'
# Project

See [design](docs/design.md#the-path-of-a-call), [the guide](docs/ru/README.md#подключение-по-usb),
[the second one](docs/design.md#notes-1), [scripts](scripts/) and [the web](https://example.com/x#y).

`[not a link](nowhere.md)` and

```
[also not a link](nowhere-either.md)
```

Broken: [gone](docs/gone.md), [no heading](docs/design.md#no-such-heading),
[case matters](docs/design.md#The-Path-Of-A-Call).
MD
cat >"$tree/docs/design.md" <<'MD'
# Design

## The path of a call

## Notes

## Notes

Back to the [top](../README.md#project) and [here](#design), [nowhere](#elsewhere).
MD
printf '# Руководство\n\n## Подключение по USB\n' >"$tree/docs/ru/README.md"

set +e
report=$(python3 "$checker" "$tree" 2>/dev/null)
status=$?
set -e
expect "a broken link fails the check" test "$status" -eq 1
expect "a missing file is named" contains "$report" "README.md:12: docs/gone.md (no such file)"
expect "a missing heading is named" \
  contains "$report" "README.md:12: docs/design.md#no-such-heading (no heading for #no-such-heading)"
expect "an anchor in other letters than the heading's is named" \
  contains "$report" "README.md:13: docs/design.md#The-Path-Of-A-Call"
expect "a missing heading in the same file is named" \
  contains "$report" "docs/design.md:9: #elsewhere (no heading for #elsewhere)"
expect "nothing else is named" test "$(wc -l <<<"$report")" -eq 4
expect "links that hold are not named" lacks "$report" "подключение"
expect "a repeated heading's second anchor holds" lacks "$report" "notes-1"
expect "code is not read for links" lacks "$report" "nowhere"

finish
