#!/usr/bin/env bash
# Fails when a source file of src/ reads, directly or through the headers it includes, a file of
# a folder that its layer may not use, or a file inside the checkout that belongs to no folder of
# the map below. What a file reads is taken from the compiler, not from the text of its include
# lines, so relative, angle-bracket and macro includes, includes after a comment and headers of
# any suffix all count:
#   - every C or C++ file under src/ (headers too, each compiled on its own) is run through the
#     build's compiler with -M, the list of every file the preprocessor opened for it;
#   - given the Ninja build directory of this tree, the dependency record that the build keeps
#     from the compiler's .d files (`ninja -t deps`) is read as well, so the check also sees what
#     the real compile read with its own flags and macros. A source that the build would
#     compile again fails the check: build first.
#
# Usage: check-layers.sh [--root DIR] [BUILD_DIR]
#   --root DIR  the tree to check (default: this checkout); tests point it at small trees.
#   BUILD_DIR   the build directory: its compiler, its generated headers and its Ninja record.
#
# Each folder of src/ may use itself and the folders listed for it here (a map of the
# architecture, lowest first), whether it includes them itself or reaches them through a header
# of another folder, so each entry names everything its folder reaches. "platform" stands for the
# object types shared by both store clients (src/platform/*.h). In particular: ops/s3 and
# ops/azure reach neither each other nor the other store's client, ops/common reaches neither
# store's operations nor either store client, and ops/bulk reaches a store only through the
# routines that dispatch hands it (it holds the request's connection as an opaque handle).
set -euo pipefail

declare -A allowed=(
  [errors]=""
  [util]="errors"
  [platform/proc]="errors util"
  [log]="errors util platform/proc"
  [request]="errors util log platform/proc"
  [platform]="errors util"
  [platform/http]="errors util log platform/proc"
  [platform/s3]="errors util log platform/proc platform platform/http"
  [platform/azure]="errors util log platform/proc platform platform/http"
  [fsside]="errors util log platform/proc platform request"
  [connections]="errors util log platform/proc platform platform/http platform/s3 platform/azure request"
  [ops/common]="errors util log platform/proc platform request fsside"
  [ops/s3]="errors util log platform/proc platform platform/http platform/s3 request fsside connections ops/common"
  [ops/azure]="errors util log platform/proc platform platform/http platform/azure request fsside connections ops/common"
  [ops/bulk]="errors util log platform/proc platform request fsside connections ops/common"
  [frontend]="errors util log platform/proc platform platform/http platform/s3 platform/azure request fsside connections ops/common ops/s3 ops/azure ops/bulk"
)
# Files that the build generates into BUILD_DIR/generated, and the folder each belongs to (the
# folder of its template).
declare -A generated=(
  [build_info.h]="frontend"
)

root=$(cd "$(dirname "$0")/.." && pwd -P)
build=""
while (($#)); do
  case $1 in
    --root)
      root=$(cd "$2" && pwd -P)
      shift 2
      ;;
    *)
      build=$(cd "$1" && pwd -P)
      shift
      ;;
  esac
done
cd "$root"

cxx=${CXX:-c++}
if [[ -n $build && -f $build/CMakeCache.txt ]]; then
  cached=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
  [[ -n $cached ]] && cxx=$cached
fi
flags=(-std=c++20 -I"$root")
[[ -n $build && -d $build/generated ]] && flags+=(-I"$build/generated")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pairs=$work/pairs

# Prints "source<TAB>dependency" for each file the compiler opens for each given source (paths as
# the compiler writes them, relative ones relative to the tree), or "!<TAB>source<TAB>message"
# when it cannot read the source. -M writes one make rule: "target: dep dep \" and so on. Each
# run writes a file of its own in $work, since several run side by side.
listDeps() {
  local src rule err out
  err=$(mktemp -p "$work")
  out=$(mktemp -p "$work" deps.XXXXXX)
  exec >"$out"
  for src in "$@"; do
    if ! rule=$("$cxx" "${flags[@]}" -M -MT target -x c++ "$src" 2>"$err"); then
      printf '!\t%s\t%s\n' "$src" "$(head -5 "$err" | tr '\n\t' '  ')"
      continue
    fi
    printf '%s\n' "$rule" | sed -e 's/^target://' -e 's/\\$//' | tr -s ' \t' '\n\n' |
      sed -e '/^$/d' -e "s|^|$src\t|"
  done
  rm -f "$err"
}
export -f listDeps
export cxx work

find src -type f -regextype posix-extended \
  -regex '.*\.(h|hh|hpp|hxx|h\+\+|inl|ipp|tpp|tcc|inc|c|cc|cpp|cxx|c\+\+)' -print0 | sort -z |
  xargs -0 -r -n 16 -P 8 bash -c "flags=($(printf '%q ' "${flags[@]}")); listDeps \"\$@\"" \
    listDeps
cat "$work"/deps.* >"$pairs" 2>/dev/null || : >"$pairs"

# The build's own record, when BUILD_DIR is a Ninja build of this tree: "object: #deps N, deps
# mtime T (VALID|STALE)" and then one indented line per file the compiler read for it, the
# source first; relative paths are relative to the build directory. The record is as old as the
# object's last compile, so a source whose object is older than any file it read (or that read
# a file since removed) fails the check: build first.
home=""
[[ -n $build && -f $build/CMakeCache.txt ]] &&
  home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:[A-Z]*=//p' "$build/CMakeCache.txt")
if [[ -n $home && -f $build/.ninja_deps && $(cd "$home" && pwd -P) == "$root" ]]; then
  ninja=$(sed -n 's/^CMAKE_MAKE_PROGRAM:[A-Z]*=//p' "$build/CMakeCache.txt")
  # object<TAB>source<TAB>file read, the source itself among the files read.
  "${ninja:-ninja}" -C "$build" -t deps | awk -v build="$build" -v OFS='\t' '
    function abs(p) { return p ~ /^\// ? p : build "/" p }
    /^[^ \t].*: #deps/ { obj = abs(substr($0, 1, index($0, ": #deps") - 1)); src = ""; next }
    /^[ \t]+[^ \t]/ {
      sub(/^[ \t]+/, "")
      if (src == "") src = abs($0)
      print obj, src, abs($0)
    }' >"$work/record"
  # Modification times, in seconds with nine decimals.
  cut -f1,3 "$work/record" | tr '\t' '\n' | sort -u |
    xargs -r -d '\n' stat -c $'%.9Y\t%n' 2>/dev/null >"$work/mtimes" || true
  awk -F'\t' -v OFS='\t' -v root="$root" '
    NR == FNR { mtime[$2] = $1; next }
    {
      if (!($3 in mtime) || !($1 in mtime) || mtime[$3] > mtime[$1]) old[$2] = 1
      print $2, $3
    }
    END {
      for (src in old) {
        if (index(src, root "/src/") == 1) {
          print "!", src, "the build\047s record of it is out of date: build first"
        }
      }
    }' "$work/mtimes" "$work/record" >>"$pairs"
fi

allowedText=""
for folder in "${!allowed[@]}"; do allowedText+="$folder:${allowed[$folder]}"$'\n'; done
generatedText=""
for file in "${!generated[@]}"; do generatedText+="$file:${generated[$file]}"$'\n'; done

awk -F'\t' -v root="$root" -v gen="${build:+$build/generated}" -v allowedText="$allowedText" \
  -v generatedText="$generatedText" '
  BEGIN {
    n = split(allowedText, rows, "\n")
    for (i = 1; i <= n; i++) {
      if (rows[i] == "") continue
      split(rows[i], kv, ":"); known[kv[1]] = 1
      m = split(kv[2], uses, " ")
      for (j = 1; j <= m; j++) may[kv[1], uses[j]] = 1
    }
    n = split(generatedText, rows, "\n")
    for (i = 1; i <= n; i++) {
      if (rows[i] != "") { split(rows[i], kv, ":"); genFolder[kv[1]] = kv[2] }
    }
    status = 0
  }
  # p made absolute (relative to the tree) and without "." or ".." elements.
  function norm(p,    n, parts, out, k, i) {
    if (p !~ /^\//) p = root "/" p
    n = split(p, parts, "/"); k = 0
    for (i = 1; i <= n; i++) {
      if (parts[i] == "" || parts[i] == ".") continue
      if (parts[i] == "..") { if (k > 0) k--; continue }
      out[++k] = parts[i]
    }
    p = ""
    for (i = 1; i <= k; i++) p = p "/" out[i]
    return p == "" ? "/" : p
  }
  function rel(p) { return index(p, root "/") == 1 ? substr(p, length(root) + 2) : p }
  # The folder of src/ that a path inside the checkout belongs to, "" for none, or "-" for a
  # path outside the checkout (system headers), which no layer rule is about.
  function folderOf(p,    r, f) {
    if (gen != "" && index(p, gen "/") == 1) {
      f = substr(p, length(gen) + 2)
      return (f in genFolder) ? genFolder[f] : ""
    }
    if (index(p, root "/") != 1) return "-"
    r = rel(p)
    if (r !~ /^src\/.*\//) return ""
    sub(/^src\//, "", r); sub(/\/[^\/]*$/, "", r)
    return (r in known) ? r : ""
  }
  function fail(msg) {
    if (!(msg in said)) print "check-layers: " msg
    said[msg] = 1
    status = 1
  }
  $1 == "!" { fail(rel(norm($2)) ": " $3); next }
  {
    $1 = norm($1); $2 = norm($2)
    s = folderOf($1)
    if (s == "-") next  # a build record of a source outside the checkout
    if (rel($1) !~ /^src\//) next  # tests, tools and the entry point are not layered here
    if (s == "") { fail(rel($1) ": its folder has no entry in scripts/check-layers.sh"); next }
    d = folderOf($2)
    if (d == "-" || d == s || ((s, d) in may)) next
    if (d == "") {
      fail(rel($1) " reads " rel($2) ": a file of no folder of src/ that the layers know")
      next
    }
    # One line per source and forbidden folder, naming the first file of that folder it reads.
    if (($1, d) in reported) next
    reported[$1, d] = 1
    fail(rel($1) " reads " rel($2) " (itself or through its includes): src/" s \
         " may not use src/" d)
  }
  END { exit status }' "$pairs"
