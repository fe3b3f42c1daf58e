# Shared by the packaging tests: failures are counted and shown with control
# characters made visible; finish ends the test with its verdict.
failures=0
fail() {
  printf 'FAIL: %s\n' "$*" | cat -v >&2
  failures=$((failures + 1))
}
finish() {
  [ "$failures" -eq 0 ] || exit 1
  echo "$*"
}

# help_flags <update binary>: the flags as --help names them, one a line:
# "  -u, --username string   Specify ..." gives "-u, --username string",
# "      --continue          Merge ..." gives "--continue".
help_flags() {
  "$1" --help | sed -n 's/^ \{2,6\}\(-[^ ].*[^ ]\)   .*/\1/p'
}

# The licence notices of what the development build compiles in (the
# header-only libraries), and those of the self-contained release build, which
# links in every library it uses.
development_notices="CLI11 nlohmann-json"
release_notices="$development_notices OpenSSL curl expat fmt http-parser libgit2 libstdc++ libzip tomlplusplus
  yaml-cpp zlib"

# installed_files <folder> <notices>: the files an install or the archive puts
# below the folder, sorted: the tool, the manual page, the completion, the
# README with its pages and the licence notices named (one <name>.copyright
# each).
installed_files() {
  local top=$1 notices=$2 pages
  pages=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../doc" && printf "$top/share/doc/update/doc/%s\\n" *.md)
  {
    printf '%s\n' "$top/bin/update" "$top/share/bash-completion/completions/update" \
      "$top/share/doc/update/README.md" "$pages" "$top/share/doc/update/update-licence.txt" \
      "$top/share/man/man1/update.1"
    # shellcheck disable=SC2086 # the names, one a word
    printf "$top/share/doc/update/notices/%s.copyright\n" $notices
  } | LC_ALL=C sort
}

# check_archive <folder> <version> <release date> <notices>: the folder holds
# the archive named by the version and its checksum file and nothing else; the
# checksum verifies; the archive holds installed_files below its top folder,
# each entry dated by SOURCE_DATE_EPOCH; and the packed tool says the version
# and that release date. Sets archive_name.
check_archive() {
  local folder=$1 version=$2 date=$3 notices=$4 top
  top=update-$version-Linux-$(uname -m)
  archive_name=$top.tar.gz
  [ "$(cd "$folder" && ls)" = "$archive_name"$'\n'"$archive_name.sha256" ] ||
    fail "$folder holds $(ls "$folder" | tr '\n' ' ')instead of $archive_name and $archive_name.sha256"
  (cd "$folder" && sha256sum --quiet -c "$archive_name.sha256") || fail "the checksum file does not verify the archive"

  local expected files times
  expected=$(installed_files "$top" "$notices")
  files=$(tar -tzf "$folder/$archive_name" | grep -v '/$' | LC_ALL=C sort)
  [ "$files" = "$expected" ] || fail "the archive holds"$'\n'"$files"
  times=$(TZ=UTC tar --full-time -tvzf "$folder/$archive_name" | awk '{print $4 " " $5}' | sort -u)
  [ "$times" = "$(TZ=UTC date -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S')" ] ||
    fail "the archive's entries carry the times $times"

  local product lines
  product=$(mktemp -d "${TMPDIR:-/tmp}/archive_product.XXXXXX")
  mkdir -p "$product/updates"
  echo store-server-5.1.0 >"$product/updates/product.txt"
  tar -xzf "$folder/$archive_name" -C "$product" --strip-components=1
  lines=$(HOME=$product "$product/bin/update" --version 2>/dev/null | head -2)
  [ "$lines" = "kavo-update version: $version"$'\n'"Release date: $date" ] || fail "the packed tool says: $lines"
  rm -rf "$product"
}
