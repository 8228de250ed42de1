# Sourced by the test-data scripts: makes (once) and activates the oracle virtual environment.
# Uses Debian's python3 so that python3-torch and python3-numpy come from the system.
set -euo pipefail

LUMVO_CACHE="${LUMVO_CACHE:-$HOME/.cache/lumvo}"
ORACLE_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
VENV="$LUMVO_CACHE/venv-oracle"
SYSTEM_PYTHON=/usr/bin/python3

oracle_venv() {
    local stamp="$VENV/.lumvo-requirements"
    local want
    want="$(cat "$ORACLE_DIR/requirements.txt"; echo "openai-whisper==20250625")"
    if [ -x "$VENV/bin/python" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
        return 0
    fi
    mkdir -p "$LUMVO_CACHE"
    "$SYSTEM_PYTHON" -c 'import torch, numpy' 2>/dev/null || {
        echo "error: Debian's python3-torch and python3-numpy are needed (scripts/install-deps)" >&2
        return 1
    }
    rm -rf "$VENV"
    "$SYSTEM_PYTHON" -m venv --system-site-packages "$VENV" >&2
    # Keep the system numpy: Debian's torch is built against it.
    local constraints="$VENV/constraints.txt"
    "$VENV/bin/python" -c 'import numpy; print("numpy==" + numpy.__version__)' > "$constraints"
    "$VENV/bin/pip" install -q --disable-pip-version-check -c "$constraints" \
        -r "$ORACLE_DIR/requirements.txt" >&2
    "$VENV/bin/pip" install -q --disable-pip-version-check --no-deps openai-whisper==20250625 >&2
    echo "$want" > "$stamp"
}

oracle_python() {
    HF_HUB_OFFLINE=1 HF_HUB_DISABLE_TELEMETRY=1 TOKENIZERS_PARALLELISM=false \
        "$VENV/bin/python" "$@"
}
