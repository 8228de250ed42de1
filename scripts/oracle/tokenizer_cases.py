"""Tokenizer goldens: token-id sequences and the text the reference tokenizer decodes them to.

usage: tokenizer_cases.py FIXTURE_MODELS_DIR OUT_JSON
For the tiny.en, multilingual tiny and large-v3 vocabularies. Texts are encoded and decoded by
openai-whisper's bundled tokenizer and cross-checked against the Hugging Face `tokenizers`
library reading the same tokenizer.json. Special tokens are named as tokenizer.json names them
(the no-speech token is "<|nocaptions|>" before large-v3); timestamp ids that tokenizer.json
lacks (tiny.en) follow "<|notimestamps|>" and render as "<|%.2f|>".
"""

import json
import os
import sys

from tokenizers import Tokenizer
from whisper.tokenizer import get_tokenizer

VOCABS = {
    # name: (fixture dir, multilingual, number of language tokens)
    "tiny.en": ("whisper-tiny.en", False, 99),
    "tiny": ("whisper-tiny", True, 99),
    "large-v3": ("whisper-large-v3", True, 100),
}

TEXTS = {
    "en": " The quick brown fox jumps over the lazy dog, doesn't it? It's 42°C & 3½ €!",
    "de": " Der hinter diesem Portal liegenden Raum wurde als Leichenhalle genutzt. Äpfel, Öl, Straße.",
    "ja": " 客観的実在の判断的知識が成立するのである。",
    "zh": " 甚至出现交易几乎停滞的情况",
    "spaces": "  two  spaces,\ta tab\nand a newline ",
}


def special_texts(tokenizer_json: str):
    with open(tokenizer_json) as f:
        data = json.load(f)
    return {t["id"]: t["content"] for t in data["added_tokens"] if t.get("special", True)}


def make_cases(name, fixture_dir, multilingual, num_languages):
    path = os.path.join(fixture_dir, "tokenizer.json")
    tok = get_tokenizer(multilingual=multilingual, num_languages=num_languages)
    hf = Tokenizer.from_file(path)
    specials = special_texts(path)
    eot, ts0 = tok.eot, tok.timestamp_begin
    if specials.get(eot) != "<|endoftext|>":
        raise SystemExit(f"{path}: id {eot} is {specials.get(eot)}, expected <|endoftext|>")

    def special_text(t):
        if t >= ts0:
            return specials.get(t, f"<|{(t - ts0) * 0.02:.2f}|>")
        return specials[t]

    def render(ids):
        out, run = [], []
        for t in ids + [None]:
            if t is not None and t < eot:
                run.append(t)
                continue
            if run:
                out.append(tok.encoding.decode(run))  # bytes joined, invalid UTF-8 -> U+FFFD
                run = []
            if t is not None:
                out.append(special_text(t))
        return "".join(out)

    def case(case_name, ids, note=None):
        text = tok.encoding.decode([t for t in ids if t < eot])
        with_special = render(ids)
        hf_text = hf.decode([t for t in ids if t < eot], skip_special_tokens=True)
        if hf_text != text:
            raise SystemExit(f"{name}/{case_name}: tokenizers decodes {hf_text!r}, openai-whisper {text!r}")
        if tok.no_speech not in ids or specials.get(tok.no_speech) == "<|nospeech|>":
            ref = tok.decode_with_timestamps(ids)
            if ref != with_special:
                raise SystemExit(f"{name}/{case_name}: {with_special!r} != reference {ref!r}")
        c = {"name": case_name, "ids": ids, "text": text, "text_with_special": with_special}
        if note:
            c["note"] = note
        return c

    prompt = [tok.sot]
    cases = []
    for lang, text in TEXTS.items():
        ids = tok.encode(text)
        if tok.encoding.decode(ids) != text:
            raise SystemExit(f"{name}: {lang} text does not round-trip")
        cases.append(case(f"{lang}_plain", ids))
        if multilingual and lang in ("en", "de", "ja", "zh"):
            prompt = [tok.sot, tok.to_language_token(lang), tok.transcribe]
        half = len(ids) // 2
        cases.append(case(f"{lang}_timestamps",
                          prompt + [ts0] + ids[:half] + [ts0 + 75] + [ts0 + 75] + ids[half:] + [ts0 + 1500, eot],
                          "two segments: 0.00-1.50 and 1.50-30.00"))
    ja = tok.encode(TEXTS["ja"])
    for k in range(1, len(ja)):
        if "\ufffd" in tok.encoding.decode(ja[:k]):
            cases.append(case("ja_cut_inside_character", ja[:k],
                              "ends inside a UTF-8 sequence: the incomplete bytes decode to U+FFFD"))
            break
    cases.append(case("specials_only", [tok.sot] + ([tok.to_language_token("en"), tok.translate]
                                                    if multilingual else []) + [tok.no_timestamps, eot]))
    if multilingual:
        prompt = [tok.sot, tok.to_language_token("en"), tok.transcribe]
    cases.append(case("previous_text_prompt",
                      [tok.sot_prev] + tok.encode(" Earlier words.") + prompt + [ts0] + tok.encode(" Now.")
                      + [ts0 + 50, eot]))

    named = {
        "endoftext": eot, "startoftranscript": tok.sot, "translate": tok.translate,
        "transcribe": tok.transcribe, "startoflm": tok.sot_lm, "startofprev": tok.sot_prev,
        "nospeech": tok.no_speech, "notimestamps": tok.no_timestamps,
        "timestamp_first": ts0, "timestamp_last": ts0 + 1500,
    }
    languages = {code: tok.to_language_token(code) for code in tok.all_language_codes}
    # tokenizer.json may spell a language token differently from openai-whisper's code
    # (older files: "<|iw|>" for he); the engine must go by tokenizer.json.
    language_texts = {special_text(t): t for t in languages.values()}
    renamed = {code: special_text(t) for code, t in languages.items() if special_text(t) != f"<|{code}|>"}
    return {
        "tokenizer_json": f"tests/engine/fixtures/models/{os.path.basename(fixture_dir)}/tokenizer.json",
        "vocab_size": tok.encoding.n_vocab,
        "special_ids": named,
        "special_texts": {special_text(v): v for v in named.values()},
        "language_ids": languages,
        "language_texts": language_texts,
        "language_texts_differing_from_codes": renamed,
        "cases": cases,
    }


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    models_dir, out = sys.argv[1:]
    result = {
        "format_version": "1",
        "generator": "scripts/oracle/tokenizer_cases.py",
        "source": "openai-whisper bundled tokenizers (gpt2/multilingual tiktoken), checked against "
                  "the Hugging Face tokenizers library on each tokenizer.json",
        "vocabularies": {name: make_cases(name, os.path.join(models_dir, d), ml, nl)
                         for name, (d, ml, nl) in VOCABS.items()},
    }
    with open(out, "w", encoding="utf-8") as f:
        json.dump(result, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
