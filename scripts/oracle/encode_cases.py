"""Tokenizer encoding goldens: the ids the reference tokenizer gives plain texts.

usage: encode_cases.py FIXTURE_MODELS_DIR OUT_JSON
openai-whisper's bundled tokenizers encode each text as ordinary text (special-token spellings
stay characters); the Hugging Face `tokenizers` library reading the same tokenizer.json must
agree wherever the text spells no added token.
"""

import json
import os
import sys

from tokenizers import Tokenizer
from whisper.tokenizer import get_tokenizer

VOCABS = {
    # name: (fixture dir, multilingual, number of language tokens)
    "tiny.en": ("whisper-tiny.en", False, 99),
    "large-v3": ("whisper-large-v3", True, 100),
}

TEXTS = {
    "empty": "",
    "names": " Saoirse Ní Bhraonáin, Tchaikovsky, Kubernetes, gRPC, PyTorch, OAuth2 and kubectl",
    "accents": " Café naïve résumé Zoë Øresund Łódź Ærøskøbing señor Straße ÉCOLE",
    "combining": " e\u0301te\u0301 n\u0303 a\u0308\u0301",
    "cjk": " 東京タワー、北京の天気。서울 한국어 漢字かなカナ",
    "emoji": " 👍🏽 🇫🇷 👨‍👩‍👧 ok🙂ok ❤️",
    "digits": " 12345 3.14 1,000,000 2026-12-13 v1.2.3 ²³ ½ ٣٤ 四",
    "apostrophes": " don't I'll we've she'd they're it's 'quoted' O'Brien DON'T rock'n'roll it''s ’tis",
    "spaces": "  two  spaces,   three\ta\ttab\n\nnew lines   ",
    "only_spaces": "   ",
    "unicode_spaces": "a\u00a0b\u3000c\u2028d \u2003 e",
    "scripts": " Ελληνικά Русский язык العربية नमस्ते ไทย עברית",
    "symbols": " C++ & C# -> a@b.com #hashtag 100% $5 (x) [y] {z} ~/path_with_under_scores",
    "special_spellings": " <|endoftext|> <|startoftranscript|><|en|>",
    "replacement": " broken \ufffd byte",
    "long_list": " " + ", ".join(["Anneliese Wojciechowski", "Oisín Ó Súilleabháin", "Nguyễn Thị Minh Khai",
                                   "Xochitl Cuauhtémoc", "Bjørn Ødegård", "Krzysztof Szczepański",
                                   "Siobhán Ní Dhuibhir", "Zbigniew Brzęczyszczykiewicz", "Jürgen Hääkkinen",
                                   "Tāne Mahuta", "Llanfairpwllgwyngyll", "Mikhail Dzhugashvili",
                                   "PostgreSQL", "Nginx", "Kotlin", "TypeScript", "Rustacean", "Zigbee",
                                   "Eyjafjallajökull", "Popocatépetl", "Wrocław", "Ouagadougou",
                                   "Tlaquepaque", "Quetzalcoatl", "Schwarzenegger"] * 3),
}


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    models_dir, out = sys.argv[1:]
    vocabularies = {}
    for name, (d, multilingual, num_languages) in VOCABS.items():
        path = os.path.join(models_dir, d, "tokenizer.json")
        tok = get_tokenizer(multilingual=multilingual, num_languages=num_languages)
        hf = Tokenizer.from_file(path)
        cases = []
        for case_name, text in TEXTS.items():
            ids = tok.encoding.encode_ordinary(text)
            if tok.encoding.decode(ids) != text:
                raise SystemExit(f"{name}/{case_name}: does not round-trip")
            if "<|" not in text:
                hf_ids = hf.encode(text, add_special_tokens=False).ids
                if hf_ids != ids:
                    raise SystemExit(f"{name}/{case_name}: tokenizers {hf_ids} != openai-whisper {ids}")
            cases.append({"name": case_name, "text": text, "ids": ids})
        vocabularies[name] = {
            "tokenizer_json": f"tests/engine/fixtures/models/{d}/tokenizer.json",
            "cases": cases,
        }
    result = {
        "format_version": "1",
        "generator": "scripts/oracle/encode_cases.py",
        "source": "openai-whisper bundled tokenizers (encode_ordinary), checked against the Hugging "
                  "Face tokenizers library on each tokenizer.json",
        "vocabularies": vocabularies,
    }
    with open(out, "w", encoding="utf-8") as f:
        json.dump(result, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
