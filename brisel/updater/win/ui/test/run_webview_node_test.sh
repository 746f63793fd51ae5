#!/usr/bin/env bash
# Writes the WebView2 window's page and calls with the Windows program, then
# checks them in node:
#   run_webview_node_test.sh WINE_RUN DUMP_EXE NODE TEST_JS OUT_DIR
set -euo pipefail
wine_run=$1 dump=$2 node=$3 test_js=$4 out=$5
mkdir -p "$out"
rm -f "$out/page.html" "$out/scripts.tsv"
"$wine_run" "$dump" "Z:$out"
exec "$node" "$test_js" "$out"
