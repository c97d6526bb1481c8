/*
 * Keeps the last-seen version in a one-field JSON file and composes the changelog block handed to
 * Claude. read_sentinel and write_sentinel read and replace that file in the home store, and
 * current_version gives the version to compare it with. build_block_reason assembles the tagged
 * block around one of two instruction texts: one for when the changelog can be read, one for when
 * it cannot. run_version_remind only rewrites the sentinel with the version it is given, so a
 * later comparison sees that version as the last one seen.
 */
#include "tamsel/version_remind.hpp"

#include <cstdio>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "cli/command_tree.hpp"
#include "common/perch/atomic_write.hpp"
#include "base/env.hpp"
#include "common/perch/home.hpp"
#include "base/json_strict.hpp"
#include "base/text_file.hpp"
#include "tamsel/version_changelog.hpp"

namespace tamsel {

namespace {

// Separates the texts by one blank line each, with nothing before the first or after the last.
std::string paragraphs(std::initializer_list<std::string> texts) {
  std::string joined;
  for (const std::string& text : texts) {
    if (!joined.empty()) joined += "\n\n";
    joined += text;
  }
  return joined;
}

// question and dates come ready-made from build_block_reason; the versions are spliced only into
// the range "old < version <= new" of the first two options.
std::string resolved_instructions(std::string_view old_version, std::string_view new_version,
                                  const std::string& question, const std::string& dates) {
  const std::string o(old_version), n(new_version);
  return paragraphs({
      "Render an AskUserQuestion to confirm whether the user wants to see the changelog for this "
      "VMR plugin update.",
      "Before invoking AskUserQuestion, write one short pre-question line that names the version "
      "transition (and dates if both <old_date> and <new_date> are non-empty), e.g. \"" +
          question + "\"" + dates + ".",
      "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not "
      "paraphrase):",
      "  1. \"Yes, full changelog\" \u2014 On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and "
      "print every H2 section where " +
          o + " < version <= " + n +
          ", verbatim markdown. Preserve the original H2 lines, bullet structure, and the "
          "user-facing H3 subsections (Added / Changed / Fixed / Removed / Deprecated / Security / "
          "Reverted). OMIT any \"### BTS\" subsection entirely \u2014 those are behind-the-scenes "
          "notes the user does not want to see. If a version has only a \"### BTS\" subsection "
          "with no user-facing content, render the H2 header and date alone with a single line "
          "\"(no user-facing changes this release)\". Render in the order they appear in the file "
          "(newest first). Do not summarize, do not paraphrase the bullets you do show.",
      "  2. \"Yes, highlights only\" \u2014 On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and "
      "synthesize 2-5 highlight bullets across the H2 sections where " +
          o + " < version <= " + n +
          ". Draw ONLY from the \"### Added\", \"### Changed\", \"### Fixed\", \"### Removed\", "
          "\"### Deprecated\", \"### Security\", and \"### Reverted\" subsections. Do NOT draw "
          "from \"### BTS\" subsections \u2014 those are behind-the-scenes notes and must never "
          "appear in highlights. Pick the most impactful user-facing items across the range. "
          "Append exactly this pointer at the end: \"See $CLAUDE_PLUGIN_ROOT/CHANGELOG.md for "
          "full detail.\"",
      "  3. \"Skip\" \u2014 On selection: take no action. Acknowledge briefly (\"OK, skipping.\") "
      "and continue with the user's prior intent.",
      "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all "
      "continuation phrases (later / not now / ignore / stop asking / no) as \"Skip\".",
      "When the question text mentions multiple versions (step_count > 1), the multi-version skip "
      "rendering applies: \"Yes, full changelog\" prints ALL interim H2 sections (not just the "
      "endpoints).",
      "After completing the user's choice, return control to whatever the user was working on "
      "before this prompt.",
  });
}

// Used when the changelog could not be read: the block then carries only the versions, and every
// option steers Claude away from the file.
std::string degraded_instructions(std::string_view old_version, std::string_view new_version) {
  return paragraphs({
      "Render an AskUserQuestion to confirm whether the user wants to acknowledge the VMR plugin "
      "update.",
      "The detailed changelog is NOT available right now \u2014 $CLAUDE_PLUGIN_ROOT/CHANGELOG.md "
      "was not readable at hook time. Do NOT attempt to read the file; you have only the metadata "
      "in the block payload.",
      "Before invoking AskUserQuestion, write one short pre-question line such as: \"VMR plugin "
      "updated v" +
          std::string(old_version) + " \u2192 v" + std::string(new_version) +
          ". Detailed changelog not available right now.\"",
      "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not "
      "paraphrase):",
      "  1. \"Yes, full changelog\" \u2014 On selection: respond briefly that the changelog file "
      "is not available right now. Suggest the user check the repository's CHANGELOG.md directly "
      "(e.g., on GitHub). Do NOT attempt to fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.",
      "  2. \"Yes, highlights only\" \u2014 On selection: respond briefly that the changelog file "
      "is not available right now and you cannot summarize. Suggest the user check the "
      "repository's CHANGELOG.md directly. Do NOT attempt to fetch "
      "$CLAUDE_PLUGIN_ROOT/CHANGELOG.md.",
      "  3. \"Skip\" \u2014 On selection: take no action. Acknowledge briefly (\"OK, skipping.\") "
      "and continue with the user's prior intent.",
      "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all "
      "continuation phrases (later / not now / ignore / stop asking / no) as \"Skip\".",
      "After completing the user's choice, return control to whatever the user was working on "
      "before this prompt.",
  });
}

}  // namespace

// The file lies directly under the folder that vmr_home gives.
std::filesystem::path sentinel_path() { return vmr_home() / "last-seen-version.json"; }

std::string current_version() {
#ifndef NDEBUG
  // Only in builds without NDEBUG; a release build always reports cli::kProgramVersion.
  if (std::optional<std::string_view> forced = usable_env("VMR_OVERRIDE_PKG_VERSION")) {
    return std::string(*forced);
  }
#endif
  return std::string(cli::kProgramVersion);
}

std::optional<std::string> read_sentinel() {
  auto text = read_text_file(sentinel_path());
  if (!text) return std::nullopt;
  // A repeated key keeps its last value, so {"version":"1.0.0","version":"2.0.0"} reads as 2.0.0.
  auto record = json::parse(*text, json::RepeatedKeys::last_wins);
  if (!record || !record->is_object()) return std::nullopt;
  auto version = record->find("version");
  if (version == record->end() || !version->is_string()) return std::nullopt;
  std::string value = version->get<std::string>();
  // A sentinel that holds anything but a plain version reads the same as a missing file.
  if (!is_plain_semver(value)) return std::nullopt;
  return value;
}

Result<void> write_sentinel(std::string_view version) {
  // The JSON is assembled by concatenation with no escaping, which holds only because the version
  // consists of digits and dots.
  return atomic_write_string(sentinel_path(),
                             "{\"version\":\"" + std::string(version) + "\"}");
}

std::string build_block_reason(std::string_view old_version, std::string_view new_version,
                               const std::optional<std::string>& old_date,
                               const std::optional<std::string>& new_date, std::size_t step_count,
                               bool changelog_resolved) {
  const std::string o(old_version), n(new_version);
  // A missing date renders as an empty tag, the same as an empty one.
  const std::string od = old_date.value_or(""), nd = new_date.value_or("");
  std::string instructions;
  if (changelog_resolved) {
    std::string question = "VMR plugin updated v" + o + " \u2192 v" + n;
    // With old 1.0.0, new 1.2.0 and step_count 2 the question reads "VMR plugin updated v1.0.0 →
    // v1.2.0 (2 versions). Print changelog?"; any count other than 1, zero included, takes the
    // plural form.
    question += step_count == 1 ? std::string(". Print changelog?")
                                : " (" + std::to_string(step_count) + " versions). Print changelog?";
    std::string dates;
    // Dates follow the question only when both are non-empty, as " (released <old_date> → released
    // <new_date>)".
    if (!od.empty() && !nd.empty()) dates = " (released " + od + " \u2192 released " + nd + ")";
    instructions = resolved_instructions(o, n, question, dates);
  } else {
    instructions = degraded_instructions(o, n);
  }
  // The path tag tells Claude whether the file may be read: NOT_RESOLVED goes with the degraded
  // instructions.
  const std::string path =
      changelog_resolved ? "$CLAUDE_PLUGIN_ROOT/CHANGELOG.md" : "NOT_RESOLVED";
  // Values go into the tags unescaped, each on its own indented line, with the instructions
  // between their own opening and closing lines.
  return "<vmr-version-changelog>\n"
         "  <old>" + o + "</old>\n"
         "  <new>" + n + "</new>\n"
         "  <old_date>" + od + "</old_date>\n"
         "  <new_date>" + nd + "</new_date>\n"
         "  <step_count>" + std::to_string(step_count) + "</step_count>\n"
         "  <changelog_path>" + path + "</changelog_path>\n"
         "  <instructions>\n" +
         instructions +
         "\n  </instructions>\n"
         "</vmr-version-changelog>";
}

int run_version_remind(std::string_view old_version) {
  // Checks before writing, so text that is no plain version never reaches the sentinel, whose JSON
  // is built unescaped.
  if (!is_plain_semver(old_version)) {
    return refuse("error: <old version> must match X.Y.Z semver");
  }
  if (auto written = write_sentinel(old_version); !written) {
    return refuse("error: write sentinel: " + written.error().message);
  }
  return 0;
}

int run_version_remind(const cli::VersionRemind& command) {
  return run_version_remind(command.old);
}

}  // namespace tamsel
