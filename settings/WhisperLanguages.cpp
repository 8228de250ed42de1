/*
 * Holds the fixed table of language codes with English names and answers whether a code is in it.
 * The table is a function-local static: it is built on the first call and lives for the rest of
 * the program, so the returned reference never dangles. Its entries must stay in the given order,
 * because that order is meant to match the model's language tokens; sorting or inserting entries
 * would break that match.
 */
#include "WhisperLanguages.h"

const std::vector<WhisperLanguage>& whisperLanguages() {
    // Codes are two letters except "haw" and "yue"; each code is plain ASCII, which is what lets
    // isWhisperLanguage compare it through QLatin1String.
    static const std::vector<WhisperLanguage> languages = {
        {"en", "English"},     {"zh", "Chinese"},    {"de", "German"},
        {"es", "Spanish"},     {"ru", "Russian"},    {"ko", "Korean"},
        {"fr", "French"},      {"ja", "Japanese"},   {"pt", "Portuguese"},
        {"tr", "Turkish"},     {"pl", "Polish"},     {"ca", "Catalan"},
        {"nl", "Dutch"},       {"ar", "Arabic"},     {"sv", "Swedish"},
        {"it", "Italian"},     {"id", "Indonesian"}, {"hi", "Hindi"},
        {"fi", "Finnish"},     {"vi", "Vietnamese"}, {"he", "Hebrew"},
        {"uk", "Ukrainian"},   {"el", "Greek"},      {"ms", "Malay"},
        {"cs", "Czech"},       {"ro", "Romanian"},   {"da", "Danish"},
        {"hu", "Hungarian"},   {"ta", "Tamil"},      {"no", "Norwegian"},
        {"th", "Thai"},        {"ur", "Urdu"},       {"hr", "Croatian"},
        {"bg", "Bulgarian"},   {"lt", "Lithuanian"}, {"la", "Latin"},
        {"mi", "Maori"},       {"ml", "Malayalam"},  {"cy", "Welsh"},
        {"sk", "Slovak"},      {"te", "Telugu"},     {"fa", "Persian"},
        {"lv", "Latvian"},     {"bn", "Bengali"},    {"sr", "Serbian"},
        {"az", "Azerbaijani"}, {"sl", "Slovenian"},  {"kn", "Kannada"},
        {"et", "Estonian"},    {"mk", "Macedonian"}, {"br", "Breton"},
        {"eu", "Basque"},      {"is", "Icelandic"},  {"hy", "Armenian"},
        {"ne", "Nepali"},      {"mn", "Mongolian"},  {"bs", "Bosnian"},
        {"kk", "Kazakh"},      {"sq", "Albanian"},   {"sw", "Swahili"},
        {"gl", "Galician"},    {"mr", "Marathi"},    {"pa", "Punjabi"},
        {"si", "Sinhala"},     {"km", "Khmer"},      {"sn", "Shona"},
        {"yo", "Yoruba"},      {"so", "Somali"},     {"af", "Afrikaans"},
        {"oc", "Occitan"},     {"ka", "Georgian"},   {"be", "Belarusian"},
        {"tg", "Tajik"},       {"sd", "Sindhi"},     {"gu", "Gujarati"},
        {"am", "Amharic"},     {"yi", "Yiddish"},    {"lo", "Lao"},
        {"uz", "Uzbek"},       {"fo", "Faroese"},    {"ht", "Haitian Creole"},
        {"ps", "Pashto"},      {"tk", "Turkmen"},    {"nn", "Nynorsk"},
        {"mt", "Maltese"},     {"sa", "Sanskrit"},   {"lb", "Luxembourgish"},
        {"my", "Myanmar"},     {"bo", "Tibetan"},    {"tl", "Tagalog"},
        {"mg", "Malagasy"},    {"as", "Assamese"},   {"tt", "Tatar"},
        {"haw", "Hawaiian"},   {"ln", "Lingala"},    {"ha", "Hausa"},
        {"ba", "Bashkir"},     {"jw", "Javanese"},   {"su", "Sundanese"},
        {"yue", "Cantonese"},
    };
    return languages;
}

// Linear scan with an exact, case-sensitive match: "en" is accepted, "EN" or "en-US" is not.
bool isWhisperLanguage(const QString& code) {
    for (const WhisperLanguage& language : whisperLanguages())
        if (code == QLatin1String(language.code)) return true;
    return false;
}
