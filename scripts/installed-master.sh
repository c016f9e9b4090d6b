# Sourced by scripts/test-install and scripts/test-package: run an installed
# master on a scratch configuration directory and stop it again.
#
#   free_ports N                  N free loopback ports, space-separated
#   write_conf DIR MAIN_EXTRA     main.conf, vornlog.properties (log: DIR/vorn.log);
#                                 the caller writes DIR/master.conf
#   start_master MASTER DIR       start it in a session of its own (sets master_pid)
#   stop_master                   SIGTERM; the master must end by that signal and
#                                 leave no process of its session behind
#   installed_fail TEXT           print TEXT and the log's tail, exit 1
# The caller's EXIT trap should call stop_master_quietly.

master_pid=
conf_dir=

installed_fail() {
    echo "$(basename "$0"): FAIL: $*" >&2
    [ -n "$conf_dir" ] && [ -f "$conf_dir/vorn.log" ] && tail -20 "$conf_dir/vorn.log" >&2
    exit 1
}

free_ports() {
    /usr/bin/python3 -c '
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))' "$1"
}

write_conf() {
    conf_dir=$1
    mkdir -p "$conf_dir"
    cat >"$conf_dir/main.conf" <<EOF
mail_owner = daemon
default_privs = nobody
setgid_group = mail
process_id_directory = $conf_dir
queue_directory = $conf_dir
myhostname = localhost.localdomain
inet_interfaces = 127.0.0.1
mynetworks = 127.0.0.0/8
client_restrictions = permit_mynetworks, reject
$2
EOF
    cat >"$conf_dir/vornlog.properties" <<EOF
log4j.rootLogger=INFO, file
log4j.appender.file=org.apache.log4j.FileAppender
log4j.appender.file.File=$conf_dir/vorn.log
log4j.appender.file.layout=org.apache.log4j.PatternLayout
log4j.appender.file.layout.ConversionPattern=%d %-5p %m%n
EOF
}

start_master() {
    local master=$1 dir=$2
    # Files changed within the last second make the reader wait for them.
    touch -d '1 minute ago' "$dir"/*
    # The master stops its whole process group: it gets a session of its
    # own, whose id is its process id.
    (cd "$dir" && exec setsid "$master" -c "$dir" </dev/null >"$dir/master.out" 2>&1) &
    master_pid=$!
    for _ in $(seq 100); do
        grep -q "daemon started" "$dir/vorn.log" 2>/dev/null && return 0
        sleep 0.1
    done
    installed_fail "$master did not start"
}

stop_master() {
    kill -TERM "$master_pid"
    local status=0
    wait "$master_pid" || status=$?
    [ "$status" -eq 143 ] || installed_fail "the master ended with status $status, not by SIGTERM"
    for _ in $(seq 50); do
        [ -z "$(ps -o pid= -s "$master_pid")" ] && break
        sleep 0.1
    done
    local left
    left=$(ps -o pid=,args= -s "$master_pid" || true)
    [ -z "$left" ] || installed_fail "processes left after the master ended: $left"
    master_pid=
}

stop_master_quietly() {
    if [ -n "$master_pid" ] && kill -0 "$master_pid" 2>/dev/null; then
        kill -TERM "$master_pid" 2>/dev/null || true
        sleep 1
    fi
    master_pid=
}
