#pragma once

// The generated language model of tests/platform/fixtures/make_gemma_model.py:
// gemma_model/ in the layout of the model hub's Gemma ONNX exports
// ("onnx/embed_tokens_q4.onnx", "onnx/decoder_model_merged_q4.onnx" with
// their ".onnx_data" files, "tokenizer.json", "tokenizer_config.json",
// "config.json", "generation_config.json", "chat_template.jinja"), whose
// answers are planted: a prompt whose messages hold a trigger word gives
// that scenario's answer through the real tokenizer, embedding, merged
// decoder with its key-value cache and the generation loop.

#include <QString>
#include <QStringList>

namespace gemma_fixture {

// In the source tree: copy it before changing anything.
QString modelFolder();
// The files of modelFolder(), relative to it, sorted.
QStringList modelFiles();
// A model the runtime must refuse, from gemma_variants/: "embed-ids-int32.onnx",
// "decoder-wrong-input-name.onnx", "decoder-wrong-vocabulary.onnx",
// "decoder-no-present.onnx".
QString variantPath(const QString& name);
// gemma_tokenizer/: "tokenizer.model" (the SentencePiece model) and
// "cases.json" ([{"text", "ids"}] by SentencePiece itself).
QString tokenizerFolder();
// Copies the model folder to `destination` (created); false on failure.
bool copyModelFolder(const QString& destination);

// The planted answers. The trigger word must stand inside the text, after
// a space ("Say hello"): at the very start it is tokenized differently.
inline const char* const kHelloAnswer = "Bonjour le monde.";  // trigger "hello"; ends at the chat table's turn end
inline const char* const kJsonAnswer =
    "{\"paragraphs\": [\"Premi\u00e8re id\u00e9e.\", \"Second idea \U0001F44D\"]}";  // trigger "json"; ends at "<eos>"
inline const char* const kForeverPiece = " la";  // trigger "forever": repeated without end
inline const char* const kThinkAnswer =
    "<think>plan</think>{\"paragraphs\": [\"Premi\u00e8re id\u00e9e.\", \"Second idea \U0001F44D\"]}";  // trigger "think"
inline const char* const kDraftAnswer = "Here is the tone prompt:\n  Voice: a calm writer";  // trigger "draft"
// Trigger "murmela" (it outweighs any other trigger in the prompt, such as
// those of a long system prompt): the proofread of kProofreadDictation, which
// the proofread gate lets through and the answer guards accept as it stands;
// ends at the chat table's turn end. The dictation is made of words the
// generated Parakeet export hears (support/parakeet_fixture.h): eight words
// without a repeated phrase, which need no profile to be proofread.
inline const char* const kProofreadDictation = "hello world murmela world hello murmela hello world";
inline const char* const kProofreadAnswer = "Hello world, Murmela world. Hello Murmela, hello world.";

// The rewrites planted for the rewrite replay: a dictation holding the
// trigger ("afternoon", "invoice", "approved", "rapport", "facture") is
// rewritten so whatever the tone, and the rewrite guards accept each answer.
// A clean rewrite:
inline const char* const kRewriteCleanDictation = "so please tell the team that the review moves to thursday afternoon";
inline const char* const kRewriteCleanAnswer = "Please tell the team that the review moves to Thursday afternoon.";
// Grown text, twelve words for five:
inline const char* const kRewriteGrownDictation = "the invoice went out today";
inline const char* const kRewriteGrownAnswer = "The invoice went out today, and finance will confirm the payment soon.";
// Dropped text, three words for seventeen:
inline const char* const kRewriteDroppedDictation =
    "we spent the whole morning going through the quarterly numbers and in the end everything was approved";
inline const char* const kRewriteDroppedAnswer = "Quarterly numbers approved.";
// Slang kept ("du coup"):
inline const char* const kRewriteSlangDictation = "du coup le rapport est pr\u00eat et on l'envoie demain";
inline const char* const kRewriteSlangAnswer = "Du coup, le rapport est pr\u00eat et on l'envoie demain.";
// A greeting and a sign-off the dictation never had:
inline const char* const kRewriteLetterDictation = "la facture est partie ce matin";
inline const char* const kRewriteLetterAnswer = "Bonjour, la facture est partie ce matin. Cordialement";

}  // namespace gemma_fixture
