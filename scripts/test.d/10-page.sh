set -euo pipefail
# The page: its build (which the program embeds, so it comes before the C++ steps), its logic
# and DOM tests, and the browser checks against the built page in Debian's Chromium.
bash scripts/page-packages.sh
cd frontend
npm run build
npm test
# The stand-in web view runtime's Chromium driver, on its own, against a tiny page.
node --test ../tests/webview2_standin/
