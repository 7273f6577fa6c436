#!/usr/bin/env bash
# The local demo's web browser: signs in as a person who approves, by following the demo cloud's
# authorize page to the sign-in's loopback redirect. Set as $BROWSER; takes the URL to open. It only
# ever visits 127.0.0.1.
set -euo pipefail
url=${1:?usage: demo-browser.sh URL}
case $url in
  http://127.0.0.1:*) ;;
  *) echo "demo-browser: refusing to open $url (the demo cloud lives on 127.0.0.1)" >&2; exit 1 ;;
esac
exec curl --silent --show-error --location --max-redirs 5 --max-time 30 --proto =http --proto-redir =http --output /dev/null -- "$url"
