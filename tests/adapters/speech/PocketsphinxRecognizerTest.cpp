#include "adapters/speech/PocketsphinxRecognizer.hpp"
#include "support/audio/WordErrorRate.hpp"
#include "adapters/speech/SpeechResampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <thread>

#include "support/audio/PulseAudioTestServer.hpp"

namespace nimbra::pocketsphinxrecognizertest {
namespace {

using testing::readWav;
using testing::speechFixture;

std::unique_ptr<PocketsphinxRecognizer> grammarRecognizer() {
    PocketsphinxRecognizer::Options options;
    options.grammar = speechFixture("phrases.gram");
    return PocketsphinxRecognizer::create(options);
}

// Feeds samples in 100 ms pieces starting at `start`; collects everything.
std::vector<SpeechHypothesis> feedAll(SpeechRecognizer& recognizer, const std::vector<float>& samples, double start) {
    std::vector<SpeechHypothesis> out;
    for (std::size_t at = 0; at < samples.size(); at += 1600) {
        const std::size_t n = std::min<std::size_t>(1600, samples.size() - at);
        auto more = recognizer.feed(samples.data() + at, n, start + at / 16000.0);
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

std::vector<SpeechHypothesis> finals(const std::vector<SpeechHypothesis>& all) {
    std::vector<SpeechHypothesis> out;
    for (const auto& h : all)
        if (h.isFinal) out.push_back(h);
    return out;
}

TEST(PocketsphinxRecognizerTest, GrammarPhrasesComeBackExactlyWithTimes) {
    struct Row {
        const char* fixture;
        const char* text;
    };
    const Row rows[] = {{"phraseA.wav", "hello world this is a test of the meeting recorder"},
                        {"phraseB.wav", "please send the quarterly report to the team"},
                        {"phraseC.wav", "the budget review starts at nine tomorrow"}};
    auto recognizer = grammarRecognizer();
    double start = 10.0;
    for (const Row& row : rows) {
        auto wav = readWav(speechFixture(row.fixture));
        ASSERT_EQ(wav.sampleRate, 16000.0);
        auto all = feedAll(*recognizer, wav.mono, start);
        auto tail = recognizer->endOfInput();
        all.insert(all.end(), tail.begin(), tail.end());
        auto f = finals(all);
        ASSERT_EQ(f.size(), 1u) << row.fixture;
        EXPECT_EQ(f[0].text, row.text);
        const double end = start + wav.mono.size() / 16000.0;
        // The first partial fixes the start; its alignment may take in some of
        // the leading silence, never audio before the phrase was fed.
        EXPECT_GE(f[0].startSeconds, start);
        EXPECT_LE(f[0].startSeconds, start + 0.6);
        EXPECT_LE(f[0].endSeconds, end - 0.3) << "before the trailing silence";
        EXPECT_LT(f[0].startSeconds, f[0].endSeconds);
        // Every partial of the utterance shares the final's start, and no
        // word is a filler or a pronunciation variant.
        for (const auto& h : all) {
            EXPECT_EQ(h.startSeconds, f[0].startSeconds) << h.text;
            for (const auto& w : h.words) {
                EXPECT_EQ(w.text.find_first_of("<[(+"), std::string::npos) << w.text;
            }
        }
        EXPECT_GE(all.size(), 2u) << "partials come before the final";
        start = end + 5.0;
    }
}

TEST(PocketsphinxRecognizerTest, SegmentTimesStayOnTheAudioThroughAMeeting) {
    // Three minutes of the three phrases in turn, each its own utterance,
    // 0.33 to 1.67 s of quiet apart, on a timeline that starts at 40 s. The
    // speech of each fixture starts 0.3 s into it. Every final starts
    // there, the last as closely as the first: times slipping by a frame an
    // utterance would be seconds off within the hour.
    const std::vector<float> phrases[] = {readWav(speechFixture("phraseA.wav")).mono,
                                          readWav(speechFixture("phraseB.wav")).mono,
                                          readWav(speechFixture("phraseC.wav")).mono};
    const char* texts[] = {"hello world this is a test of the meeting recorder",
                           "please send the quarterly report to the team", "the budget review starts at nine tomorrow"};
    const double origin = 40.0;
    std::vector<float> audio;
    std::vector<double> speechStarts;
    std::vector<std::string> spoken;
    for (std::size_t k = 0; audio.size() < 180 * 16000; ++k) {
        audio.resize(audio.size() + 16000 * (1 + (k * 7) % 5) / 3, 0.0f);
        speechStarts.push_back(origin + static_cast<double>(audio.size()) / 16000.0 + 0.3);
        spoken.push_back(texts[k % 3]);
        audio.insert(audio.end(), phrases[k % 3].begin(), phrases[k % 3].end());
    }
    auto recognizer = grammarRecognizer();
    auto all = feedAll(*recognizer, audio, origin);
    auto tail = recognizer->endOfInput();
    all.insert(all.end(), tail.begin(), tail.end());
    const auto f = finals(all);
    ASSERT_EQ(f.size(), speechStarts.size());
    ASSERT_GE(f.size(), 40u);
    for (std::size_t i = 0; i < f.size(); ++i) {
        EXPECT_EQ(f[i].text, spoken[i]) << i;
        EXPECT_NEAR(f[i].startSeconds, speechStarts[i], 0.05) << "utterance " << i;
        ASSERT_FALSE(f[i].words.empty());
        EXPECT_NEAR(f[i].words.front().startSeconds, speechStarts[i], 0.05) << "utterance " << i;
    }
}

// One decoder per source, made and used on two threads at once.
TEST(PocketsphinxRecognizerTest, TwoDecodersOnTwoThreads) {
    const std::pair<const char*, const char*> sources[] = {
        {"phraseA.wav", "hello world this is a test of the meeting recorder"},
        {"phraseB.wav", "please send the quarterly report to the team"}};
    std::string heard[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 2; ++round) {
                auto recognizer = grammarRecognizer();
                auto wav = readWav(speechFixture(sources[i].first));
                auto all = feedAll(*recognizer, wav.mono, 0.0);
                auto tail = recognizer->endOfInput();
                all.insert(all.end(), tail.begin(), tail.end());
                auto f = finals(all);
                heard[i] = f.size() == 1 ? f[0].text : "";
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(heard[0], sources[0].second);
    EXPECT_EQ(heard[1], sources[1].second);
}

TEST(PocketsphinxRecognizerTest, ATimelineGapEndsTheUtterance) {
    // The general model, as users run it.
    auto recognizer = PocketsphinxRecognizer::create({});
    auto wav = readWav(speechFixture("phraseA.wav"));
    // The phrase's first 1.6 s, then the rest 30 s later: the first part
    // must be finalised at the gap, never merged across it.
    const std::size_t cut = 25600;
    std::vector<float> head(wav.mono.begin(), wav.mono.begin() + cut);
    std::vector<float> rest(wav.mono.begin() + cut, wav.mono.end());
    auto all = feedAll(*recognizer, head, 0.0);
    auto after = feedAll(*recognizer, rest, 30.0);
    auto tail = recognizer->endOfInput();
    auto f = finals(after);
    ASSERT_FALSE(f.empty());
    EXPECT_LT(f.front().endSeconds, 1.7) << "the first utterance ends before the gap";
    for (const auto& h : tail) EXPECT_GE(h.startSeconds, 30.0);
}

std::unique_ptr<PocketsphinxRecognizer> wordLoopRecognizer() {
    PocketsphinxRecognizer::Options options;
    options.grammar = speechFixture("words.gram");
    return PocketsphinxRecognizer::create(options);
}

// A 120 Hz hum of this RMS (about -43 dBFS: a fan, music far under the voice).
std::vector<float> hum(std::size_t samples, float rms) {
    std::vector<float> out(samples);
    const float peak = rms * std::sqrt(2.0f);
    for (std::size_t i = 0; i < samples; ++i)
        out[i] = peak * static_cast<float>(std::sin(2.0 * M_PI * 120.0 * static_cast<double>(i) / 16000.0));
    return out;
}

TEST(PocketsphinxRecognizerTest, PausesOverAHumEndTurns) {
    // The three phrases with about 0.9 s between them, over a -43 dBFS hum,
    // straight away and after a moment of digital silence (a stream's start,
    // a device switch, a muted source): silence is no background, so the hum
    // is never taken for speech and each pause ends its phrase. Lengths off
    // the 10 ms frames put the hum's first samples inside a frame of silence.
    const auto clip = readWav(speechFixture("clipOverHum.wav")).mono;
    for (const double silence : {0.0, 0.015, 0.04, 0.1, 0.5, 1.0, 3.0}) {
        SCOPED_TRACE(::testing::Message() << silence << " s of digital silence first");
        std::vector<float> audio(static_cast<std::size_t>(silence * 16000.0), 0.0f);
        audio.insert(audio.end(), clip.begin(), clip.end());
        auto recognizer = grammarRecognizer();
        auto all = feedAll(*recognizer, audio, 0.0);
        const auto beforeTheEnd = finals(all);
        auto tail = recognizer->endOfInput();
        all.insert(all.end(), tail.begin(), tail.end());
        const auto f = finals(all);
        ASSERT_EQ(f.size(), 3u);
        EXPECT_EQ(f[0].text, "hello world this is a test of the meeting recorder");
        EXPECT_EQ(f[1].text, "please send the quarterly report to the team");
        EXPECT_EQ(f[2].text, "the budget review starts at nine tomorrow");
        EXPECT_LT(f[0].endSeconds, f[1].startSeconds);
        EXPECT_LT(f[1].endSeconds, f[2].startSeconds);
        EXPECT_GE(f[0].startSeconds, silence) << "the silence is not speech";
        EXPECT_GE(beforeTheEnd.size(), 2u) << "the first phrases are final at their pauses, not at the end of input";
    }
}

// Talk that ends mid-word (the user stops the meeting while someone
// speaks): the end of input still makes what was said so far final, though
// the last word is cut off and a grammar has no complete path through it.
TEST(PocketsphinxRecognizerTest, TalkCutOffAtTheEndOfInputIsStillFinal) {
    const auto phrase = readWav(speechFixture("phraseA.wav")).mono;
    for (const double cut : {1.0, 1.2, 1.5, 1.8, 2.1, 2.5}) {
        SCOPED_TRACE(::testing::Message() << "cut " << cut << " s into the phrase");
        const std::vector<float> head(phrase.begin(), phrase.begin() + static_cast<std::ptrdiff_t>(cut * 16000.0));
        auto recognizer = wordLoopRecognizer();
        auto all = feedAll(*recognizer, head, 5.0);
        auto tail = recognizer->endOfInput();
        all.insert(all.end(), tail.begin(), tail.end());
        const auto f = finals(all);
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].text.rfind("hello world", 0), 0u) << f[0].text;
        EXPECT_GE(f[0].startSeconds, 5.0);
        EXPECT_LE(f[0].endSeconds, 5.0 + cut + 0.01);
    }
}

std::vector<std::string> wordsOf(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Word error rate: the word-level edit distance over the reference's length.
double wordErrorRate(const std::string& reference, const std::string& hypothesis) {
    return speech::wordErrorRate(wordsOf(reference), wordsOf(hypothesis));
}

double rmsOf(const std::vector<float>& samples, double fromSeconds, double toSeconds) {
    const auto from = static_cast<std::size_t>(std::max(0.0, fromSeconds) * 16000.0);
    const auto to = std::min(samples.size(), static_cast<std::size_t>(std::max(0.0, toSeconds) * 16000.0));
    double energy = 0;
    for (std::size_t i = from; i < to; ++i) energy += samples[i] * samples[i];
    return to > from ? std::sqrt(energy / static_cast<double>(to - from)) : 0.0;
}

// The talk with every quiet stretch longer than 60 ms cut down to 60 ms:
// words run into each other with no pause anywhere.
std::vector<float> withoutPauses(const std::vector<float>& samples) {
    std::vector<float> out;
    std::size_t quietRun = 0;
    for (std::size_t at = 0; at + 160 <= samples.size(); at += 160) {
        quietRun = rmsOf(samples, at / 16000.0, (at + 160) / 16000.0) < 0.005 ? quietRun + 1 : 0;
        if (quietRun <= 6) out.insert(out.end(), samples.begin() + at, samples.begin() + at + 160);
    }
    return out;
}

TEST(PocketsphinxRecognizerTest, LongTalkIsFinalisedWithinTheBoundAndNeverInsideAWord) {
    // About three minutes of one run-on sentence: the voice's breath pauses
    // (0.15-0.25 s) are the only quiet, never long enough for a turn. Then
    // the same talk with no pause at all, where the hard bound must cut.
    std::string spoken;
    for (int i = 0; i < 24; ++i)
        spoken += "hello world this is a test of the meeting recorder please send the quarterly report to the team "
                  "the budget review starts at nine tomorrow ";
    const auto talk = readWav(speechFixture("continuous.wav")).mono;
    struct Row {
        const char* name;
        std::vector<float> audio;
        bool cutsAtPauses;
    };
    const Row rows[] = {{"breath pauses", talk, true}, {"no pause at all", withoutPauses(talk), false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const double length = static_cast<double>(row.audio.size()) / 16000.0;
        ASSERT_GT(length, 170.0);
        auto recognizer = wordLoopRecognizer();
        std::vector<SpeechHypothesis> f;
        double longestWait = 0; // from an utterance's start to its final, in audio time
        for (std::size_t at = 0; at < row.audio.size(); at += 1600) {
            const std::size_t n = std::min<std::size_t>(1600, row.audio.size() - at);
            const double position = static_cast<double>(at + n) / 16000.0;
            for (auto& h : recognizer->feed(row.audio.data() + at, n, at / 16000.0)) {
                if (!h.isFinal) continue;
                longestWait = std::max(longestWait, position - h.startSeconds);
                f.push_back(std::move(h));
            }
        }
        for (auto& h : recognizer->endOfInput()) f.push_back(std::move(h));
        ASSERT_GE(f.size(), static_cast<std::size_t>(length / PocketsphinxRecognizer::utteranceHardBoundSeconds));
        EXPECT_LE(longestWait, PocketsphinxRecognizer::utteranceHardBoundSeconds + 0.5);
        std::string heard;
        for (std::size_t i = 0; i < f.size(); ++i) {
            heard += f[i].text + ' ';
            EXPECT_LE(f[i].endSeconds - f[i].startSeconds, PocketsphinxRecognizer::utteranceHardBoundSeconds) << i;
            if (i == 0) continue;
            EXPECT_GE(f[i].startSeconds, f[i - 1].endSeconds - 0.05) << i;
            // Where there are pauses, each cut is inside one: the tenth of a
            // second around it is quiet.
            const double cut = (f[i - 1].endSeconds + f[i].startSeconds) / 2;
            if (row.cutsAtPauses) {
                EXPECT_LT(rmsOf(row.audio, cut - 0.05, cut + 0.05), 0.005) << i << " at " << cut;
            }
        }
        // No word is split by a cut, nor lost at one: the talk is heard as
        // it is heard whole (one cut word costs a substitution and an
        // insertion, a lost utterance forty words).
        EXPECT_LE(wordErrorRate(spoken, heard), 0.05) << heard;
        EXPECT_LT(f.front().startSeconds, 2.0);
        EXPECT_GT(f.back().endSeconds, length - 3.0);
    }
}

TEST(PocketsphinxRecognizerTest, QuietIsNotSearchedAndTheFirstWordStays) {
    const std::string phrase = "hello world this is a test of the meeting recorder";
    const auto speech = readWav(speechFixture("phraseA.wav")).mono;
    struct Row {
        const char* name;
        float backgroundRms;
    };
    const Row rows[] = {{"digital silence", 0.0f}, {"a quiet room", 0.0005f}, {"a -43 dBFS hum", 0.00707f}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t lead = 20 * 16000;
        auto audio = hum(lead + speech.size() + lead, row.backgroundRms);
        for (std::size_t i = 0; i < speech.size(); ++i) audio[lead + i] += speech[i];
        auto recognizer = grammarRecognizer();
        auto all = feedAll(*recognizer, audio, 100.0);
        auto tail = recognizer->endOfInput();
        all.insert(all.end(), tail.begin(), tail.end());
        const auto f = finals(all);
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].text, phrase) << "the first word is kept";
        ASSERT_FALSE(f[0].words.empty());
        // The phrase starts 0.3 s into the fixture.
        EXPECT_NEAR(f[0].words.front().startSeconds, 100.0 + 20.0 + 0.3, 0.35);
        // 40 s of background cost no search: only the phrase and its edges.
        EXPECT_LE(recognizer->searchedSamples(), speech.size() + 16000u);
        EXPECT_GE(recognizer->searchedSamples(), speech.size() / 2);
    }
}

TEST(PocketsphinxRecognizerTest, AMissingModelIsReported) {
    PocketsphinxRecognizer::Options options;
    options.modelDirectory = "/nonexistent/model";
    EXPECT_FALSE(PocketsphinxRecognizer::isModelInstalled(options.modelDirectory));
    EXPECT_THROW(PocketsphinxRecognizer::create(options), SpeechRecognizerError);
    EXPECT_TRUE(PocketsphinxRecognizer::isModelInstalled());
}

TEST(PocketsphinxRecognizerTest, ResamplerKeepsTheTimelineAndLength) {
    SpeechResampler resampler(48000.0, 16000.0);
    std::vector<std::vector<float>> stereo(2, std::vector<float>(4800, 0.5f));
    std::size_t total = 0;
    double firstStart = -1;
    for (int i = 0; i < 10; ++i) {
        auto out = resampler.process(stereo, 2.0 + i * 0.1);
        if (i == 0) firstStart = out.startSeconds;
        EXPECT_NEAR(out.startSeconds, 2.0 + total / 16000.0, 1e-9);
        total += out.samples.size();
    }
    total += resampler.flush().samples.size();
    EXPECT_EQ(firstStart, 2.0);
    EXPECT_NEAR(static_cast<double>(total), 16000.0, 2.0); // one second in, one second out
}

} // namespace
} // namespace nimbra::pocketsphinxrecognizertest
