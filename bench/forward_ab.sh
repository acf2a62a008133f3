#!/usr/bin/env bash
# Two agent builds (OLD=path NEW=path) forwarding to the same upstream in
# alternating wrk rounds: requests per second and CPU per request of each,
# and the ratios new/old of the medians. For before/after comparisons of a
# change on a machine whose load varies.
source "$(dirname "$0")/lib.sh"
need wrk nginx
ROUNDS=${ROUNDS:-4}; DURATION=${DURATION:-5s}
make_certs
start_upstream
AGENT=$OLD start_agent; OLD_PORT=$AGENT_PORT; OLD_PID=$AGENT_PID
AGENT=$NEW start_agent; NEW_PORT=$AGENT_PORT; NEW_PID=$AGENT_PID
cat > "$WORK/proxy.lua" <<'LUA'
wrk.path = "http://tolvane-vouch/k1"
LUA
measure() {
  local pid=$1 port=$2 before after out
  before=$(tree_ticks "$pid")
  out=$(wrk -t2 -c64 -d"$DURATION" -s "$WORK/proxy.lua" "http://127.0.0.1:$port")
  after=$(tree_ticks "$pid")
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out") $(us_per_req $((after - before)) "$(awk '/requests in/ {print $1}' <<<"$out")")"
}
o=(); n=(); oc=(); nc=()
for i in $(seq 1 "$ROUNDS"); do
  read -r a ac < <(measure "$OLD_PID" "$OLD_PORT")
  read -r b bc < <(measure "$NEW_PID" "$NEW_PORT")
  echo "round $i: old $a req/s $ac us/req, new $b req/s $bc us/req"
  o+=("$a"); n+=("$b"); oc+=("$ac"); nc+=("$bc")
done
om=$(printf '%s\n' "${o[@]}" | median); nm=$(printf '%s\n' "${n[@]}" | median)
ocm=$(printf '%s\n' "${oc[@]}" | median); ncm=$(printf '%s\n' "${nc[@]}" | median)
echo "median: old $om req/s $ocm us/req, new $nm req/s $ncm us/req; new/old rate $(ratio "$nm" "$om"), CPU $(ratio "$ncm" "$ocm")"
