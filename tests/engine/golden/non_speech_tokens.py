"""Non-speech token golden: openai-whisper's Tokenizer.non_speech_tokens per vocabulary, the
set its decoding suppresses for suppress_tokens="-1".

usage (in the oracle venv, scripts/oracle/venv.sh): non_speech_tokens.py OUT_JSON
"""

import json
import sys

import whisper
from whisper.tokenizer import get_tokenizer

VOCABS = {"tiny.en": (False, 99), "tiny": (True, 99), "large-v3": (True, 100)}

out = {
    "format_version": "1",
    "generator": "tests/engine/golden/non_speech_tokens.py",
    "source": f"openai-whisper {whisper.__version__} Tokenizer.non_speech_tokens",
    "vocabularies": {},
}
for name, (multilingual, languages) in VOCABS.items():
    tokenizer = get_tokenizer(multilingual=multilingual, num_languages=languages)
    out["vocabularies"][name] = sorted(tokenizer.non_speech_tokens)
lines = [f'  "{name}": {json.dumps(ids)}' for name, ids in out.pop("vocabularies").items()]
head = json.dumps(out, indent=1)[:-2]
with open(sys.argv[1], "w") as f:  # one line per vocabulary
    f.write(head + ',\n "vocabularies": {\n' + ",\n".join(lines) + "\n }\n}\n")
