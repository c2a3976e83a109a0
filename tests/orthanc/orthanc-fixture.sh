#!/usr/bin/env bash
# Starts or stops a private Orthanc archive for the tests, on 127.0.0.1 and
# free ports, with its storage below DIR.
#   orthanc-fixture.sh start DIR   -> DIR/orthanc.env holds the ports
#   orthanc-fixture.sh stop DIR
set -u
cmd=${1:?start|stop}
dir=${2:?folder}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

free_port() {
    local p
    for _ in $(seq 1 200); do
        p=$((20000 + RANDOM % 40000))
        if ! port_in_use "$p"; then echo "$p"; return 0; fi
    done
    return 1
}

stop() {
    if [ -f "$dir/orthanc.pid" ]; then
        local pid; pid=$(cat "$dir/orthanc.pid")
        kill "$pid" 2>/dev/null
        for _ in $(seq 1 100); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null
        rm -f "$dir/orthanc.pid"
    fi
}

start() {
    stop
    command -v Orthanc >/dev/null || { echo "Orthanc is not installed (scripts/install-deps.sh)" >&2; exit 1; }
    rm -rf "$dir/storage" "$dir/index"
    mkdir -p "$dir/storage" "$dir/index"
    for attempt in 1 2 3 4 5; do
        http=$(free_port) && dicom=$(free_port) || { echo "no free port" >&2; exit 1; }
        [ "$http" != "$dicom" ] || continue
        cat > "$dir/orthanc.json" <<JSON
{
  "Name": "QuorinTestArchive",
  "StorageDirectory": "$dir/storage",
  "IndexDirectory": "$dir/index",
  "StorageCompression": false,
  "HttpServerEnabled": true,
  "HttpPort": $http,
  "RemoteAccessAllowed": false,
  "AuthenticationEnabled": false,
  "DicomServerEnabled": true,
  "DicomAet": "ORTHANC",
  "DicomPort": $dicom,
  "DicomCheckCalledAet": true,
  "DicomCheckModalityHost": false,
  "DicomAlwaysAllowEcho": true,
  "DicomAlwaysAllowStore": true,
  "DicomModalities": {
    "quorin": { "AET": "QUORIN", "Host": "127.0.0.1", "Port": 104,
                "AllowEcho": true, "AllowFind": true, "AllowStore": true, "AllowMove": false, "AllowGet": false }
  },
  "UnknownSopClassAccepted": false,
  "DicomScpTimeout": 30,
  "StableAge": 1,
  "Plugins": [],
  "LuaScripts": []
}
JSON
        # Nagle off for the archive too, or every C-STORE waits for a delayed ACK.
        TCP_NODELAY=1 nohup Orthanc "$dir/orthanc.json" > "$dir/orthanc.log" 2>&1 < /dev/null &
        echo $! > "$dir/orthanc.pid"
        for _ in $(seq 1 150); do
            if curl -sf "http://127.0.0.1:$http/system" >/dev/null 2>&1; then
                printf 'ORTHANC_HTTP_PORT=%s\nORTHANC_DICOM_PORT=%s\nORTHANC_AET=ORTHANC\n' "$http" "$dicom" > "$dir/orthanc.env"
                echo "Orthanc up: http $http, dicom $dicom"
                exit 0
            fi
            kill -0 "$(cat "$dir/orthanc.pid")" 2>/dev/null || break
            sleep 0.1
        done
        stop
    done
    echo "Orthanc did not start; log:" >&2
    tail -20 "$dir/orthanc.log" >&2
    exit 1
}

case "$cmd" in
    start) start ;;
    stop) stop; exit 0 ;;
    *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
