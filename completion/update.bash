# Bash completion for the update tool: its flags, and for --channel the
# channels named by the update logs of the product the typed command serves.
#
# Installed as <product>/share/bash-completion/completions/update; load it with
#   source <product>/share/bash-completion/completions/update

# The flags as the tool's --help lists them; tests/packaging/completion_test.sh
# compares the two.
_update_flags=(
  -u --username -p --password -c --channel -v --verbose -t --timestamp
  --continue --revert -d --details --version --status -n --dry-run --json -h --help
)

# The channels named in <product>/updates/tev, one a line, sorted. The product
# is the parent of the folder holding the command, as the tool finds it. The
# logs are outside text: only plain channel names are offered, so nothing
# reaches the terminal or the command line that the shell would expand.
_update_logged_channels() {
  local command=$1 executable
  case $command in
  "~/"*) executable=$HOME/${command#"~/"} ;;
  */*) executable=$command ;;
  *) executable=$(type -P -- "$command") || return 0 ;;
  esac
  local logs=${executable%/*}/../updates/tev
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
  -u | --username | -p | --password | -t | --timestamp)
    return 0
    ;;
  esac
  ((value)) && return 0
  # --json has no document for --continue, --revert or --version: neither
  # is offered once the other is on the line.
  local flags=" ${_update_flags[*]} " word
  for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
    case $word in
    --json) flags=${flags/ --continue --revert / } flags=${flags/ --version / } ;;
    --continue | --revert | --version) flags=${flags/ --json / } ;;
    esac
  done
  COMPREPLY=($(compgen -W "$flags" -- "$cur"))
}

complete -F _update update
