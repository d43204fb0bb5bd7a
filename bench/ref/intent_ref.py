#!/usr/bin/python3
"""A plain reference of the commander's keyword stage, written apart from the
C++ classifier to check it: one request per input line (a JSON string), one
JSON array [intent, folder_name, file_name, email_to, query] per output line
(null for an absent parameter). The last line on stderr is the time spent
classifying, in seconds ("seconds=…").

Usage: intent_ref.py < requests.jsonl > results.jsonl
"""
import json
import sys
import time

import regex

WS = regex.compile(r"\p{White_Space}+")
TRIM = regex.compile(r"^\p{White_Space}+|\p{White_Space}+$")
LETTER = regex.compile(r"\p{Alphabetic}")
NOT_LETTER = regex.compile(r"[^\p{Alphabetic}]+")
NOT_FOLDER_KEY = regex.compile(r"[^\p{Alphabetic}_\-]+")
NOT_FILE_KEY = regex.compile(r"[^\p{Alphabetic}._\-]+")
ADDRESS_EDGES = regex.compile(r"^[^\p{Alphabetic}\p{Nd}\p{Nl}\p{No}\-.@_]+|[^\p{Alphabetic}\p{Nd}\p{Nl}\p{No}\-.@_]+$")

MARKER = "[KULLANICININ ŞİMDİKİ İSTEĞİ]\n"
PLACEHOLDER = "alici@example.invalid"

SKILLS = [
    ("CreateFolder", ["klasör oluştur", "klasor olustur", "dizin oluştur", "dizin olustur", "klasör yarat",
                      "klasor yarat", "klasör aç", "klasör ac"]),
    ("CreateFile", ["dosya oluştur", "dosya olustur", "dosya yarat"]),
    ("ReadFile", ["dosya oku", "içerik getir", "icerik getir"]),
    ("SendEmail", ["mail at", "e-posta gönder", "eposta gonder", "e posta gönder"]),
    ("BuildSite", ["web sitesi", "websitesi", "web projesi", "build site", "site yap", "site oluştur",
                   "site olustur", "kurumsal site", "landing page", "icerik ekle", "içerik ekle",
                   "daha fazla icerik", "siteye ekle", "siteyi güncelle", "sitemi güncelle", "siteye içerik",
                   "site güncelle"]),
    ("GenerateGraphic", ["logo", "görsel", "graphic", "kapak"]),
    ("CreativeContent", ["makale", "sarki", "lyrics", "şarkı"]),
]
SITE_WORDS = dict(SKILLS)["BuildSite"]
# A follow-up that adds to the site built in the earlier turns.
EXTEND_WORDS = ["icerik ekle", "içerik ekle", "daha fazla", "güncelle", "guncelle", "siteye ekle", "ekle"]
CODE_WORDS = ["kod", "code", "fonksiyon", "function", "debug", "hata ayıkla", "refactor", "derle", "compile",
              "python", "rust", "javascript", "typescript", "golang", "algoritma", "script yaz", "program yaz",
              "sql sorgu", "regex", "stack trace", "exception", "unit test", "api endpoint"]
QUESTION_PHRASES = ["ne zaman", "ne kadar", "ne demek"]
QUESTION_WORDS = {"nedir", "nasıl", "nasil", "neden", "niçin", "nicin", "kim", "kaç", "kac", "kaçtır", "kactir",
                  "hangi", "kimdir", "öğren", "ogren", "öğret", "ogret", "hatırla", "hatirla", "açıkla", "acikla",
                  "anlat", "çevir", "cevir", "hesapla", "özetle", "ozetle", "mı", "mi", "mu", "mü"}
FOLDER_MARKERS = {"klasör", "klasor", "dizin"}
FILE_MARKERS = {"dosya", "dosyası", "dosyasi"}
NAMING = {"adlı", "adli", "adında", "adinda", "isimli"}
FILLERS = {"aç", "ac", "oluştur", "olustur", "yarat", "adlı", "adli", "adında", "adinda", "isimli", "açsana",
           "acsana"}
FOLDER_SUFFIXES = ["da", "de", "ta", "te", "lik", "li", "in", "un", "ün"]
FILE_SUFFIXES = ["da", "de", "ta", "te", "yi", "yi", "u", "ü"]
WEATHER = ["hava", "derece", "sıcaklık"]
STOP = {"bugun", "bugün", "su", "şu", "anda", "an", "hava", "kac", "kaç", "derece", "yari", "yarın", "yarin",
        "kavu", "hey", "merhaba", "sicaklik", "sıcaklık", "durumu", "nedir", "nasıl", "nasil", "bolgesinde",
        "bölgesinde", "bolgesi", "bölgesi", "ilinde", "ili", "için", "icin", "tahmini", "beklentisi", "lütfen",
        "söyle", "soyle", "olacak", "olur", "günü", "gunu", "gunduz", "gece", "hafta", "sonu", "cumartesi",
        "pazar", "pazartesi", "salı", "çarşamba", "perşembe", "cuma", "haftasonu", "peki", "yani", "onumuzdeki",
        "önümüzdeki", "olacakmi", "olacakmı"}
CITY_SUFFIXES = ["da", "de", "ta", "te", "in", "un", "ün"]
assert len(QUESTION_WORDS) == 31 and len(STOP) == 57 and len(CODE_WORDS) == 23


def nbytes(s):
    return len(s.encode("utf-8"))


def strip_suffixes(name, suffixes):
    for s in suffixes:
        if nbytes(name) > nbytes(s) and name.endswith(s):
            name = name[: -len(s)]
    return name


def trim(s):
    return TRIM.sub("", s)


def words_of(s):
    return [w for w in WS.split(s) if w]


def pick_name(words, start, key_re, markers):
    name, locked = start, False
    for i, w in enumerate(words):
        key = key_re.sub("", w)
        if not locked and key in markers and i + 1 < len(words) and words[i + 1] not in FILLERS:
            name = words[i + 1]
        if key in NAMING and i > 0:
            name, locked = words[i - 1], True
    for q in "'\"`":
        name = name.replace(q, "")
    return trim(name)


def classify(text):
    whole = trim(text.lower())
    at = text.rfind(MARKER)
    cur = whole if at < 0 else trim(text[at + len(MARKER):].lower())
    words = words_of(cur)
    code = any(w in cur for w in CODE_WORDS)

    intent = None
    if cur.endswith("?") or any(p in cur for p in QUESTION_PHRASES) or any(
            NOT_LETTER.sub("", w) in QUESTION_WORDS for w in words):
        intent = "GeneralQuery"
    if intent is None:
        for name, keys in SKILLS:
            if any(k in cur for k in keys):
                intent = name
                break
    if intent is None and "yaz" in cur:
        if "dosya" in cur:
            intent = "CreateFile"
        elif not code:
            intent = "CreativeContent"
    if intent is None and code:
        intent = "GeneralQuery"
    if intent is None and any(k in cur for k in EXTEND_WORDS) and any(k in whole for k in SITE_WORDS):
        intent = "BuildSite"
    if intent is None:
        intent = "GeneralQuery"

    folder = file = email = query = None
    if intent == "CreateFolder":
        folder = strip_suffixes(pick_name(words, "yeni_klasor", NOT_FOLDER_KEY, FOLDER_MARKERS), FOLDER_SUFFIXES)
    elif intent == "CreateFile":
        file = strip_suffixes(pick_name(words, "yeni_dosya.txt", NOT_FILE_KEY, FILE_MARKERS), FILE_SUFFIXES)
    elif intent == "SendEmail":
        email = next((ADDRESS_EDGES.sub("", w) for w in words if "@" in w), PLACEHOLDER)
    elif intent == "GeneralQuery" and any(w in cur for w in WEATHER):
        city = next((r for r in (NOT_LETTER.sub("", w) for w in words) if nbytes(r) > 2 and r not in STOP), "")
        city = strip_suffixes(city, CITY_SUFFIXES)
        query = city or None
    return [intent, folder, file, email, query]


def main():
    lines = sys.stdin.buffer.read().decode("utf-8").split("\n")
    requests = [json.loads(line) for line in lines if line.strip()]
    began = time.perf_counter()
    results = [classify(r) for r in requests]
    spent = time.perf_counter() - began
    out = sys.stdout
    for r in results:
        out.write(json.dumps(r) + "\n")
    sys.stderr.write("seconds=%.6f\n" % spent)


if __name__ == "__main__":
    main()
