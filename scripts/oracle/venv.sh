# Sourced by the test-data scripts: makes (once) and activates the oracle virtual environment.
# Uses Debian's python3 so that python3-torch and python3-numpy come from the system.
set -euo pipefail

LUMVO_CACHE="${LUMVO_CACHE:-$HOME/.cache/lumvo}"
ORACLE_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
VENV="$LUMVO_CACHE/venv-oracle"
SYSTEM_PYTHON=/usr/bin/python3

oracle_venv_ready() {
    [ -x "$VENV/bin/python" ] && [ -f "$VENV/.lumvo-requirements" ] &&
        [ "$(cat "$VENV/.lumvo-requirements")" = "$(oracle_venv_wanted)" ]
}

oracle_venv_wanted() {
    cat "$ORACLE_DIR/requirements.txt"
    echo "openai-whisper==20250625"
}

oracle_venv() {
    oracle_venv_ready && return 0
    mkdir -p "$LUMVO_CACHE"
    (
        # One builder at a time; a second caller waits and then finds the venv ready.
        flock 8
        oracle_venv_ready && exit 0
        "$SYSTEM_PYTHON" -c 'import torch, numpy' 2>/dev/null || {
            echo "error: Debian's python3-torch and python3-numpy are needed (scripts/install-deps)" >&2
            exit 1
        }
        rm -rf "$VENV"
        "$SYSTEM_PYTHON" -m venv --system-site-packages "$VENV" >&2
        # Keep the system numpy: Debian's torch is built against it.
        constraints="$VENV/constraints.txt"
        "$VENV/bin/python" -c 'import numpy; print("numpy==" + numpy.__version__)' > "$constraints"
        "$VENV/bin/pip" install -q --disable-pip-version-check -c "$constraints" \
            -r "$ORACLE_DIR/requirements.txt" >&2
        "$VENV/bin/pip" install -q --disable-pip-version-check --no-deps openai-whisper==20250625 >&2
        oracle_venv_wanted > "$VENV/.lumvo-requirements"
    ) 8>"$LUMVO_CACHE/.venv-oracle.lock"
}

oracle_python() {
    HF_HUB_OFFLINE=1 HF_HUB_DISABLE_TELEMETRY=1 TOKENIZERS_PARALLELISM=false \
        "$VENV/bin/python" "$@"
}
