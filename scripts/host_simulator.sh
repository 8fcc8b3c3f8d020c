# Sourced by the demo and the retrain benchmarks: the host simulator serving a run
# directory's images and base networks, and a retrain request that points the worker at it.

# start_host BUILD RUN [REPORTS]: host_simulator serving RUN/images and RUN/models; the
# job-control reports it receives go to REPORTS (time-stamped), to standard output when
# REPORTS is "-", or nowhere. Sets host_pid, base_url and job_control (the request member,
# as JSON text).
start_host() {
  if [ "${3:-}" = - ]; then
    "$1/host_simulator" --images "$2/images" --models "$2/models" --url-file "$2/host.json" &
  elif [ -n "${3:-}" ]; then
    "$1/host_simulator" --images "$2/images" --models "$2/models" --url-file "$2/host.json" 2>/dev/null |
      while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "$line"; done >"$3" &
  else
    "$1/host_simulator" --images "$2/images" --models "$2/models" --url-file "$2/host.json" >/dev/null 2>&1 &
  fi
  host_pid=$!
  for _ in $(seq 100); do [ -s "$2/host.json" ] && break; sleep 0.1; done
  local host_json
  host_json=$(cat "$2/host.json")
  base_url=$(sed -E 's/.*"baseUrl": "([^"]*)".*/\1/' <<<"$host_json")
  job_control=$(sed -E 's/.*"job_control": (\{.*\}\})\}$/\1/' <<<"$host_json")
}

# write_request BUILD RUN NAME SETS_FILE [SETTINGS]: RUN/retrain.json, a retrain request
# on the host started last, training the sets of SETS_FILE into the model directory NAME
# with base networks from that host; SETTINGS are further members of `flags`, as JSON
# text ('"how_many_training_steps": 100').
write_request() {
  cat >"$2/retrain.json" <<JSON
{"job_control": $job_control, "baseUrl": "$base_url", "bin_dir": "$1", "work_dir": "$2/work",
 "user_data_dir": "$2/data", "model_dir": "$3", "model_name": "$3",
 "sets": $(cat "$4"), "flags": {"model_server_url": "$base_url"${5:+, $5}}}
JSON
}
