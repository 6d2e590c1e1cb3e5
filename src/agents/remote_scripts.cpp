#include "agents/remote_scripts.hpp"

#include "agents/ssh_hosts.hpp"

namespace novra::agents {
namespace {

// The remote login shell may start with a PATH that lacks Homebrew and
// /usr/local, where tmux and the assistant usually live on macOS.
constexpr const char* kHead = "\nexport PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin\n";
// On this computer the user's own PATH comes first (an assistant in
// ~/.local/bin, say, as a terminal finds it), those folders after it.
constexpr const char* kHereHead =
    "\nexport PATH=${PATH:+$PATH:}/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin\n";

// Shell functions shared by the scripts.
//   mtime_of PATH     modification time in seconds, 0 when unknown
//   cfg_of_pid PID    the CLAUDE_CONFIG_DIR of a process's environment
//   claude_pids       ids of running assistants, each once (both lookups
//                     find most of them, and every id costs a few
//                     processes); those named claude first, since a command
//                     line that only mentions one (a tmux server started
//                     with its path) must not win over the assistant itself
//   session_model DIR last "model":"claude-…" of the newest session file
//   cmd_model PID     the --model option of a process's command line
//   script_model FILE the first --model option of a start script
//   short_nm DIR      a folder's agent name (.claude-x → x, .claude → claude)
//   find_session PID  the tmux session whose first pane runs PID or one of
//                     its ancestors (six comparisons at most)
constexpr const char* kFunctions = R"SH(mtime_of() {
  v=$(stat -c %Y "$1" 2>/dev/null) || v=
  case $v in ''|*[!0-9]*) v=$(stat -f %m "$1" 2>/dev/null) || v= ;; esac
  case $v in ''|*[!0-9]*) v=0 ;; esac
  printf '%s' "$v"
}
cfg_of_pid() {
  ps eww "$1" 2>/dev/null | awk '{ for (i = 1; i <= NF; i++) if (index($i, "CLAUDE_CONFIG_DIR=") == 1) { print substr($i, 19); exit } }'
}
claude_pids() {
  { pgrep -x claude; pgrep -f '/claude '; } 2>/dev/null | awk '!seen[$0]++'
}
session_model() {
  f=$(ls -1t "$1"/projects/*/*.jsonl 2>/dev/null | head -1)
  [ -n "$f" ] || return 0
  tail -c 262144 "$f" 2>/dev/null | grep -aoE '"model":"claude-[^"]*"' | tail -1 | sed -e 's/^"model":"//' -e 's/"$//'
}
cmd_model() {
  a=$(ps ww -o args= -p "$1" 2>/dev/null)
  set -f; set -- $a; set +f
  m=; prev=
  for w do if [ "$prev" = "--model" ]; then m=$w; break; fi; prev=$w; done
  if [ -z "$m" ]; then for w do case $w in --model=*) m=${w#--model=}; break ;; esac; done; fi
  printf '%s' "$m"
}
script_model() {
  [ -f "$1" ] || return 0
  grep -oE -- '--model[= ][^ \\]+' "$1" 2>/dev/null | head -1 | sed -E 's/^--model[= ]//'
}
short_nm() {
  nm=$(basename "$1" 2>/dev/null)
  case $nm in .claude) nm=claude ;; .claude-*) nm=${nm#.claude-} ;; esac
  printf '%s' "$nm"
}
find_session() {
  sessions=$(tmux ls -F '#{session_name}' 2>/dev/null </dev/null)
  [ -n "$sessions" ] || return 0
  while IFS= read -r s; do
    [ -n "$s" ] || continue
    pp=$(tmux list-panes -t "=$s:" -F '#{pane_pid}' 2>/dev/null </dev/null | head -1)
    [ -n "$pp" ] || continue
    cur=$1; n=0
    while [ -n "$cur" ] && [ "$n" -lt 6 ]; do
      if [ "$cur" = "$pp" ]; then printf '%s' "$s"; return 0; fi
      n=$((n+1))
      cur=$(ps -o ppid= -p "$cur" 2>/dev/null </dev/null | tr -d ' ')
      [ "$cur" = 1 ] && break
    done
  done <<EOF
$sessions
EOF
}
find_run_pid() {
  [ -n "$1" ] || return 0
  for p in $(claude_pids); do
    if [ "$(cfg_of_pid "$p")" = "$1" ]; then printf '%s' "$p"; return 0; fi
  done
}
)SH";

std::string with_values(std::initializer_list<std::pair<const char*, std::string>> values,
                        ScriptPlace place = ScriptPlace::remote) {
  std::string s = place == ScriptPlace::here ? kHereHead : kHead;
  for (const auto& [name, value] : values) s += std::string(name) + "=" + shell_quote(value) + "\n";
  s += kFunctions;
  return s;
}

// The status of the folder in $cfg: four lines, SESSION= RUNPID= MT= MODEL=.
constexpr const char* kStatusBody = R"SH(run_pid=$(find_run_pid "$cfg")
sess=
if [ -n "$run_pid" ]; then
  sess=$(find_session "$run_pid")
  [ -n "$sess" ] || sess="(процесс $run_pid)"
fi
mt=0
for p in "$cfg/settings.json" "$cfg/projects" "$cfg/logs" "$cfg/history"; do
  [ -e "$p" ] || continue
  t=$(mtime_of "$p")
  [ "$t" -gt "$mt" ] 2>/dev/null && mt=$t
done
model=$(session_model "$cfg")
if [ -z "$model" ] && [ -n "$run_pid" ]; then model=$(cmd_model "$run_pid"); fi
[ -n "$model" ] || model=$(script_model "$HOME/start-$(short_nm "$cfg").sh")
printf 'SESSION=%s\nRUNPID=%s\nMT=%s\nMODEL=%s\n' "$sess" "$run_pid" "$mt" "$model"
)SH";

}  // namespace

std::string remote_status_script(const std::string& cfg, ScriptPlace place) {
  return with_values({{"cfg", cfg}}, place) + kStatusBody;
}

// For a run over several folders: the running assistants and the
// configuration folder of each are looked up once (two pgrep runs and a ps
// per process, the costly part of a status on a busy machine) into a table
// of "pid<TAB>folder" lines, in the order the lookup gives them, and
// find_run_pid reads the table instead. A folder value never holds a tab or
// a line break (ps output is split at white space), so the table is exact.
constexpr const char* kSharedProcessLookup = R"SH(tab=$(printf '\t')
claude_table=$(for p in $(claude_pids); do printf '%s\t%s\n' "$p" "$(cfg_of_pid "$p")"; done)
find_run_pid() {
  [ -n "$1" ] || return 0
  while IFS=$tab read -r p c; do
    if [ -n "$p" ] && [ "$c" = "$1" ]; then printf '%s' "$p"; return 0; fi
  done <<EOF
$claude_table
EOF
}
)SH";

std::string remote_status_group_script(const std::vector<std::string>& cfgs, ScriptPlace place) {
  // Each folder's status runs in a subshell of its own, so nothing one
  // leaves set reaches the next, and its exit code is reported after it.
  std::string s = with_values({}, place);
  s += kSharedProcessLookup;
  const std::string start(kStatusBlockStart), end(kStatusBlockEnd);
  for (size_t i = 0; i < cfgs.size(); ++i) {
    std::string n = std::to_string(i);
    s += "printf '" + start + " %s\\n' " + n + "\n";
    s += "(\ncfg=" + shell_quote(cfgs[i]) + "\n" + kStatusBody + ")\n";
    s += "printf '\\n" + end + " %s %s\\n' " + n + " \"$?\"\n";
  }
  return s + "exit 0\n";
}

std::string remote_start_script(const std::string& name, const std::string& id,
                                const std::string& cfg, ScriptPlace place) {
  std::string s = with_values({{"name", name}, {"id", id}, {"cfg", cfg}}, place);
  s += R"SH(cfgparent=$(dirname "$cfg")
script=
for f in "$HOME/start-$name.sh" "$HOME/start-$id.sh" "$HOME/start-$name-pty.sh" "$cfg/start.sh" "$cfgparent/start.sh"; do
  if [ -f "$f" ]; then script=$f; break; fi
done
if [ -z "$script" ]; then echo NOSCRIPT; exit 0; fi
bash "$script" 2>&1 </dev/null
echo "STARTED $script"
)SH";
  return s;
}

std::string remote_stop_script(const std::string& cfg, const std::string& name, ScriptPlace place) {
  // A session is killed only when one of its panes, or a descendant of one
  // (depth 5), runs with CLAUDE_CONFIG_DIR equal to the agent's folder: a
  // session that merely has a similar name may belong to someone else.
  std::string s = with_values({{"cfg", cfg}, {"name", name}}, place);
  s += R"SH(case $cfg in
  "~") cfg=$HOME ;;
  "~/"*) cfg=$HOME/${cfg#"~/"} ;;
esac
cfg=${cfg%/}
ptab=$(ps -ax -o pid=,ppid= 2>/dev/null)
envs=$(ps axeww 2>/dev/null | grep CLAUDE_CONFIG_DIR=)
env_cfg_of() {
  printf '%s\n' "$envs" | awk -v p="$1" '$1 == p { for (i = 2; i <= NF; i++) if (index($i, "CLAUDE_CONFIG_DIR=") == 1) { print substr($i, 19); exit } }'
}
children_of() {
  printf '%s\n' "$ptab" | awk -v p="$1" '$2 == p { print $1 }'
}
owner_match() {
  for pp in $(tmux list-panes -s -t "=$1:" -F '#{pane_pid}' 2>/dev/null </dev/null); do
    level=$pp; depth=0
    while [ -n "$level" ] && [ "$depth" -le 5 ]; do
      next=
      for q in $level; do
        v=$(env_cfg_of "$q"); v=${v%/}
        if [ -n "$v" ] && [ "$v" = "$cfg" ]; then return 0; fi
        next="$next $(children_of "$q")"
      done
      level=$(echo $next); depth=$((depth+1))
    done
  done
  return 1
}
target=
sessions=$(tmux ls -F '#{session_name}' 2>/dev/null </dev/null)
if [ -n "$sessions" ]; then
  while IFS= read -r s; do
    [ -n "$s" ] || continue
    if owner_match "$s"; then target=$s; break; fi
  done <<EOF
$sessions
EOF
fi
if [ -z "$target" ]; then
  for c in "$name" "${name}_agent" "${name}_assistant"; do
    if tmux has-session -t "=$c" 2>/dev/null </dev/null; then
      if owner_match "$c"; then target=$c; break; fi
      echo "UNVERIFIED $c"
    fi
  done
fi
if [ -z "$target" ]; then echo NOSESSION; exit 0; fi
if tmux kill-session -t "=$target" 2>&1 </dev/null; then echo "KILLED $target"; fi
)SH";
  return s;
}

std::string remote_logs_script(const std::string& cfg) {
  std::string s = with_values({{"cfg", cfg}});
  s += R"SH(f=$(ls -t "$cfg"/logs/*.log 2>/dev/null | head -1)
if [ -n "$f" ]; then
  echo "LOG $f"
  tail -50 "$f" 2>/dev/null
  exit 0
fi
run_pid=$(find_run_pid "$cfg")
if [ -n "$run_pid" ]; then
  sess=$(find_session "$run_pid")
  if [ -n "$sess" ]; then
    echo "PANE $sess"
    tmux capture-pane -p -t "=$sess:" 2>/dev/null </dev/null | tail -50
    exit 0
  fi
fi
nm=$(basename "$cfg" 2>/dev/null)
nm=${nm#.claude-}
if [ -f "$HOME/agent-crashes.log" ]; then
  echo "CRASHLOG ~/agent-crashes.log (фильтр: $nm)"
  grep -i -F -- "$nm" "$HOME/agent-crashes.log" 2>/dev/null | tail -30
else
  echo NOLOGS
fi
)SH";
  return s;
}

std::string local_logs_fallback_script(const std::string& cfg) {
  std::string s = with_values({{"cfg", cfg}}, ScriptPlace::here);
  s += R"SH(run_pid=$(find_run_pid "$cfg")
if [ -n "$run_pid" ]; then
  sess=$(find_session "$run_pid")
  if [ -n "$sess" ]; then
    echo "===PANE=== $sess"
    tmux capture-pane -p -t "=$sess:" 2>/dev/null </dev/null
  fi
fi
nm=$(basename "$cfg" 2>/dev/null)
nm=${nm#.claude-}
if [ -f "$HOME/agent-crashes.log" ]; then
  echo "===CRASHLOG=== $nm"
  grep -i -F -- "$nm" "$HOME/agent-crashes.log" 2>/dev/null | tail -30
fi
exit 0
)SH";
  return s;
}

const std::string& discovery_script() {
  static const std::string script = [] {
    std::string s = "export PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:$PATH\n";
    s += kFunctions;
    s += R"SH(for d in "$HOME"/.claude*; do
  [ -d "$d" ] || continue
  flag=0
  if [ -f "$d/CLAUDE.md" ] || [ -f "$d/settings.json" ]; then flag=1; fi
  [ "$flag" = 1 ] || continue
  mt=0
  for p in "$d/settings.json" "$d/projects" "$d/logs" "$d/CLAUDE.md"; do
    [ -e "$p" ] || continue
    t=$(mtime_of "$p")
    [ "$t" -gt "$mt" ] 2>/dev/null && mt=$t
  done
  hasmem=0
  if [ -f "$d/MEMORY.md" ]; then
    hasmem=1
  else
    for m in "$d"/projects/*/memory; do
      if [ -e "$m" ]; then hasmem=1; break; fi
    done
  fi
  role=
  if [ -f "$d/CLAUDE.md" ]; then
    role=$(grep -m1 -E '[^[:space:]#]' "$d/CLAUDE.md" 2>/dev/null | tr -d '\r' | sed 's/^[#[:space:]]*//' | head -c 1024)
  fi
  printf '===DIR===\n%s\n%s\n%s\n%s\n%s\n' "$d" "$flag" "$mt" "$hasmem" "$role"
done
echo '===TMUX==='
sessions=$(tmux ls -F '#{session_name}' 2>/dev/null </dev/null)
if [ -n "$sessions" ]; then
  while IFS= read -r s; do
    [ -n "$s" ] || continue
    pp=$(tmux list-panes -t "=$s:" -F '#{pane_pid}' 2>/dev/null </dev/null | head -1)
    c=
    [ -z "$pp" ] || c=$(cfg_of_pid "$pp")
    printf '%s\t%s\n' "$s" "$c"
  done <<EOF
$sessions
EOF
fi
echo '===PROC==='
# Each running assistant's folder is looked up once and kept for the models.
procs=
for p in $(claude_pids); do
  c=$(cfg_of_pid "$p")
  [ -n "$c" ] || continue
  printf '%s\n' "$c"
  procs="$procs$p $c
"
done
echo '===MODEL==='
printf '%s' "$procs" | while read -r p c; do
  [ -n "$c" ] || continue
  m=$(session_model "$c" </dev/null)
  [ -n "$m" ] || m=$(cmd_model "$p" </dev/null)
  [ -z "$m" ] || printf '%s\t%s\n' "$c" "$m"
done
for d in "$HOME"/.claude*; do
  [ -d "$d" ] || continue
  m=$(session_model "$d")
  if [ -z "$m" ]; then
    s="$HOME/start-$(short_nm "$d").sh"
    [ -f "$s" ] || continue
    m=$(script_model "$s")
  fi
  [ -z "$m" ] || printf '%s\t%s\n' "$d" "$m"
done
exit 0
)SH";
    return s;
  }();
  return script;
}

}  // namespace novra::agents
