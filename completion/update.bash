# Bash completion for the update tool: its flags, for --channel the channels
# named by the update logs of the product the typed command serves, and for
# --revert-to the names of that product's backups.
#
# Installed as <product>/share/bash-completion/completions/update; load it with
#   source <product>/share/bash-completion/completions/update

# The flags as the tool's --help lists them; tests/packaging/completion_test.sh
# compares the two.
_update_flags=(
  -u --username -p --password --password-stdin -c --channel -v --verbose -t --timestamp
  --continue --accept --keep-mine --revert --revert-to --no-hold --hold --for --until --reason --unhold --forget-resolution --ignore-hold
  -d --details --version --status --history -n --dry-run --json
  --bundle-create --from-level --to-level --sign-key --request --bundle-request --bundle -h --help
)

# The product folder of the typed command, or nothing: the parent of the
# folder holding the command, as the tool finds it.
_update_product() {
  local command=$1 executable
  case $command in
  "~/"*) executable=$HOME/${command#"~/"} ;;
  */*) executable=$command ;;
  *) executable=$(type -P -- "$command") || return 0 ;;
  esac
  printf '%s\n' "${executable%/*}/.."
}

# The value of a top-level key of a config.yaml, unquoted.
_update_config_value() {
  local file=$1 key=$2 line value count=0
  [[ -f $file && -r $file ]] || return 0
  while ((count++ < 200)) && IFS= read -r line; do
    [[ $line == "$key:"* ]] || continue
    value=${line#"$key":}
    value=${value#"${value%%[![:space:]]*}"}
    value=${value%"${value##*[![:space:]]}"}
    if [[ $value == \"*\" || $value == \'*\' ]]; then
      value=${value:1:${#value}-2}
    fi
    printf '%s\n' "$value"
    return 0
  done <"$file"
}

# The backups of the product's installation, as --status lists them: plain
# folder names in the backup store whose config.yaml holds its UUID, sorted.
_update_backups() {
  local product
  product=$(_update_product "$1")
  [[ -n $product ]] || return 0
  local config=$product/updates/config.yaml home uuid
  home=$(_update_config_value "$config" kavo.updates)
  uuid=$(_update_config_value "$config" uuid)
  [[ -n $home && -n $uuid && -d $home/backup ]] || return 0
  local folder name
  for folder in "$home"/backup/*; do
    name=${folder##*/}
    [[ -d $folder && $name =~ ^[A-Za-z0-9][A-Za-z0-9._+-]*-[0-9]+$ ]] || continue
    [[ $(_update_config_value "$folder/updates/config.yaml" uuid) == "$uuid" ]] && printf '%s\n' "$name"
  done | LC_ALL=C sort
}

# The channels named in <product>/updates/tev, one a line, sorted. The logs
# are outside text: only plain channel names are offered, so nothing reaches
# the terminal or the command line that the shell would expand; so are the
# backups' names above.
_update_logged_channels() {
  local product
  product=$(_update_product "$1")
  [[ -n $product ]] || return 0
  local logs=$product/updates/tev
  [[ -d $logs ]] || return 0
  local log line value count
  for log in "$logs"/*; do
    [[ -f $log && -r $log ]] || continue
    count=0
    while ((count++ < 100)) && IFS= read -r line; do
      [[ $line == channel:* ]] || continue
      value=${line#channel:}
      value=${value#"${value%%[![:space:]]*}"}
      value=${value%"${value##*[![:space:]]}"}
      if [[ $value == \"*\" || $value == \'*\' ]]; then
        value=${value:1:${#value}-2}
      fi
      [[ $value =~ ^[A-Za-z0-9][A-Za-z0-9._+-]*$ ]] && printf '%s\n' "$value"
    done <"$log"
  done | LC_ALL=C sort -u
}

_update() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev="" value=0
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  # "--channel=st" arrives as "--channel", "=", "st".
  if [[ $cur == "=" ]]; then
    cur="" value=1
  elif [[ $prev == "=" ]] && ((COMP_CWORD > 1)); then
    prev=${COMP_WORDS[COMP_CWORD - 2]} value=1
  fi
  COMPREPLY=()
  case $prev in
  -c | --channel)
    local channel
    while IFS= read -r channel; do
      [[ $channel == "$cur"* ]] && COMPREPLY+=("$channel")
    done < <(_update_logged_channels "${COMP_WORDS[0]}")
    return 0
    ;;
  --revert-to)
    local backup
    while IFS= read -r backup; do
      [[ $backup == "$cur"* ]] && COMPREPLY+=("$backup")
    done < <(_update_backups "${COMP_WORDS[0]}")
    return 0
    ;;
  -u | --username | -p | --password | -t | --timestamp | --from-level | --to-level | --hold | --for | --until | --reason)
    return 0
    ;;
  --accept | --keep-mine | --bundle | --bundle-create | --sign-key | --request | --bundle-request | --forget-resolution)
    COMPREPLY=($(compgen -f -- "$cur"))
    return 0
    ;;
  esac
  ((value)) && return 0
  # --json has no document for --continue (nor its --accept), --revert,
  # --revert-to, --hold, --unhold or --version: neither is offered once the
  # other is on the line.
  local flags=" ${_update_flags[*]} " word flag
  for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
    case $word in
    --json)
      for flag in --continue --accept --keep-mine --revert --revert-to --hold --unhold --forget-resolution --version; do
        flags=${flags/ $flag / }
      done
      ;;
    --continue | --revert | --revert-to | --hold | --unhold | --forget-resolution | --version) flags=${flags/ --json / } ;;
    esac
  done
  COMPREPLY=($(compgen -W "$flags" -- "$cur"))
}

complete -F _update update
