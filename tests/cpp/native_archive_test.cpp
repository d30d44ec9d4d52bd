/*
 * Tests NativeArchive, a directory of encrypted record files protected by a separate key file and
 * a manifest with a MAC. provision creates the archive, manifest and key, reusing a key file that
 * already exists. open checks owner, descriptor, key and manifest. save returns a nar1: reference
 * tied to a binding string, and load needs that exact reference shape, the same binding and an
 * untouched record. Each test works in a fresh temporary directory with the key kept outside the
 * archive. The tests check the ErrorKind of every refusal, file modes, limits and round-trip
 * fidelity.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include "osk/native_archive.hpp"

namespace fs = std::filesystem;
using namespace osk;

namespace {

// Builds the descriptor through the real loader. std::get throws if the loader rejects the text.
// Tests vary revision and id to check that an archive is tied to both.
descriptor::ValidatedDescriptor make_descriptor(std::uint64_t revision = 3, const std::string& id = "local-chat") {
  auto source = R"({"version":1,"id":")" + id + R"(","revision":)" + std::to_string(revision) +
                R"(,"family":"anthropic.messages","base_url":"http://127.0.0.1:8080/v1"})";
  auto loaded = descriptor::load(source, nullptr);
  return std::get<descriptor::ValidatedDescriptor>(loaded);
}

json::SharedDocument doc(std::string_view text) { return json::parse_shared(text, {}); }

// One message with every part kind, native replay data and wire output.
std::vector<Message> sample_messages() {
  // This message has twelve parts of distinct kinds, a native replay record with two items, and a
  // wire_output.
  Message full;
  full.id = "msg_1";
  full.role = Role::Assistant;
  full.parts = {
      Text{"hello \xC3\xA9"},
      Refusal{"no", "refusal_code"},
      ToolCall{"call_1", "lookup", ToolCallKind::ServerExecuted, doc(R"({"q":[1,2.50,{"n":null}]})"), "function_call",
               doc(R"({"w":true})")},
      InvalidToolCall{"call_2", "bad", ToolCallKind::ClientExecuted, "{\"a\":", InvalidReason::Truncated, "fc",
                      nullptr},
      Thinking{"hmm", std::string("sig-1")},
      RedactedThinking{"opaque-bytes"},
      ServerToolResult{"srv_1", "web_search_result", doc("[1]")},
      ToolResult{"call_1", "42", true, ToolResultHostMetadata{"lookup", "failed", true, false}},
      Reasoning{"rs_1", {"a", "b"}, std::string("enc"), std::nullopt, {"c"}},
      Opaque{"custom", doc(R"({"x":"y"})")},
      Image{"image/png", std::make_shared<const std::string>("iVBORw0KGgo="), ImageDetail::High},
      Thought{{"t"}, std::string("thought-sig")},
  };
  auto replay = std::make_shared<NativeReplay>();
  replay->context = NativeContext{NativeContext::Family::AnthropicMessages, "claude-x", "local-chat", 3, true};
  replay->items = {Thinking{"hmm", std::string("sig-1")}, RedactedThinking{"opaque-bytes"}};
  replay->complete = true;
  full.native = replay;
  // Integers wider than 64 bits must come back digit for digit.
  full.wire_output = doc(R"({"id":"resp_1","big":123456789012345678901234567890})");

  Message plain;
  plain.role = Role::User;
  // Carries no native data or wire output, and its Thinking and ToolResult leave their optional
  // members empty, so the round trip also checks that absent values stay absent.
  plain.parts = {Text{"question"}, Thinking{"x", std::nullopt}, ToolResult{"c", "ok", false, std::nullopt}};
  return {full, plain};
}

std::string dump(const json::SharedDocument& d) { return d ? d->dump() : "<none>"; }
std::string opt(const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "<none>"; }

// Every field of every part, so a round trip can be compared as text.
std::string describe(const std::vector<Part>& parts) {
  std::ostringstream out;
  for (const auto& part : parts) {
    out << part.index() << ":";
    std::visit(
        [&](const auto& p) {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, Text>) out << p.value;
          if constexpr (std::is_same_v<T, Refusal>) out << p.text << "," << p.raw_code;
          if constexpr (std::is_same_v<T, ToolCall>)
            out << p.id << "," << p.name << "," << int(p.kind) << "," << dump(p.input) << "," << p.wire_type << ","
                << dump(p.wire_metadata);
          if constexpr (std::is_same_v<T, InvalidToolCall>)
            out << p.id << "," << p.name << "," << int(p.kind) << "," << p.raw_fragment << "," << int(p.reason) << ","
                << p.wire_type << "," << dump(p.wire_metadata);
          if constexpr (std::is_same_v<T, Thinking>) out << p.text << "," << opt(p.signature);
          if constexpr (std::is_same_v<T, RedactedThinking>) out << p.data;
          if constexpr (std::is_same_v<T, ServerToolResult>)
            out << p.tool_use_id << "," << p.wire_type << "," << dump(p.content);
          if constexpr (std::is_same_v<T, ToolResult>) {
            out << p.tool_use_id << "," << p.content << "," << p.is_error;
            // Host metadata is printed only when present, so losing or inventing it changes the
            // text.
            if (p.host)
              out << "," << p.host->name << "," << p.host->status << p.host->retryable << p.host->effect_uncertain;
          }
          if constexpr (std::is_same_v<T, Reasoning>) {
            out << p.id << "," << opt(p.encrypted_content) << "," << opt(p.status);
            for (const auto& s : p.summary) out << ",s=" << s;
            for (const auto& s : p.content) out << ",c=" << s;
          }
          if constexpr (std::is_same_v<T, Opaque>) out << p.wire_type << "," << dump(p.wire_metadata);
          if constexpr (std::is_same_v<T, Image>)
            out << p.mime << "," << (p.data ? *p.data : "<none>") << "," << int(p.detail);
          if constexpr (std::is_same_v<T, Thought>) {
            out << opt(p.signature);
            for (const auto& s : p.summary) out << ",s=" << s;
          }
        },
        part);
    out << ";";
  }
  return out.str();
}

std::string describe(const std::vector<Message>& messages) {
  std::ostringstream out;
  for (const auto& m : messages) {
    // Native replay items go through the same part printer, so they are compared field by field
    // too.
    out << "[" << m.id << "," << int(m.role) << "," << describe(m.parts) << "," << dump(m.wire_output);
    if (m.native) {
      const auto& c = m.native->context;
      out << ",native:" << int(c.family) << "," << c.model << "," << c.descriptor_id << "," << c.descriptor_revision
          << "," << c.replay_eligible << "," << m.native->complete << "," << describe(m.native->items);
    }
    out << "]";
  }
  return out.str();
}

template <class T>
const Error& error_of(const std::variant<T, Error>& result) {
  // When the result holds a value, a failure is recorded and a static default Error is returned,
  // so callers can still read .kind.
  static const Error none{};
  EXPECT_TRUE(std::holds_alternative<Error>(result)) << "expected an error";
  return std::holds_alternative<Error>(result) ? std::get<Error>(result) : none;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

// Permissions are set after writing, so cases can give a key looser modes such as group read.
void write_key(const fs::path& path, const std::string& text, fs::perms perms = kOwnerOnly) {
  write_file(path, text);
  fs::permissions(path, perms);
}

// A well-formed key file: the 29-character header, 64 lower-case hex digits and a newline, 94
// bytes in all.
const std::string kKeyLine = "tarnel-native-archive-key v1 " + std::string(64, 'b') + "\n";

unsigned mode_of(const fs::path& path) {
  struct stat st;
  // lstat does not follow symbolic links, and the mask keeps the permission bits plus setuid,
  // setgid and sticky.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class NativeArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX and creates the directory with mode 0700. The archive and key
    // paths inside do not exist yet, so provision has to create them.
    std::string pattern = (fs::temp_directory_path() / "tarnel-archive-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = root_ / "archive";
    key_ = root_ / "keys" / "archive.key";
  }
  void TearDown() override {
    // Errors are ignored so cleanup can never fail a test.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  NativeArchive::Opened provision(const NativeArchiveLimits& limits = {}) {
    return NativeArchive::provision(dir_, key_, "tenant-a", make_descriptor(), limits);
  }
  NativeArchive::Opened open(const NativeArchiveLimits& limits = {}) {
    return NativeArchive::open(dir_, key_, "tenant-a", make_descriptor(), limits);
  }
  std::shared_ptr<NativeArchive> archive(const NativeArchive::Opened& opened) {
    // On an error this records a failure and returns nullptr, so ASSERT_TRUE on the result stops
    // the test.
    if (auto* e = std::get_if<Error>(&opened)) ADD_FAILURE() << e->safe_message;
    return std::holds_alternative<Error>(opened) ? nullptr : std::get<0>(opened);
  }
  std::string save(const NativeArchive& a, const std::vector<Message>& messages, std::string_view binding = "b") {
    auto saved = a.save(messages, binding);
    if (auto* e = std::get_if<Error>(&saved)) ADD_FAILURE() << e->safe_message;
    // On failure an empty reference comes back, and load refuses that as InvalidRequest.
    return std::holds_alternative<Error>(saved) ? "" : std::get<std::string>(saved);
  }
  // Strips the 5-character nar1: prefix, leaving the 32 hex digits that name the file under
  // records.
  fs::path record_path(const std::string& reference) const { return dir_ / "records" / (reference.substr(5) + ".nar"); }

  fs::path root_, dir_, key_;
};

}  // namespace

TEST_F(NativeArchiveTest, RoundTripsMessagesWithNativeDataAcrossReopen) {
  auto messages = sample_messages();
  std::string reference;
  {
    auto a = archive(provision());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->owner_scope(), "tenant-a");
    reference = save(*a, messages, "thread-1");
    // 37 characters: the 5-character nar1: prefix and 32 hex digits.
    EXPECT_EQ(reference.size(), 37u);
    EXPECT_EQ(reference.rfind("nar1:", 0), 0u);
    auto loaded = a->load(reference, "thread-1");
    ASSERT_EQ(loaded.index(), 0u);
    EXPECT_EQ(describe(std::get<0>(loaded)), describe(messages));
  }
  // The first archive object is gone, so this load reads through a fresh open of the same
  // directory and key.
  auto reopened = archive(open());
  ASSERT_TRUE(reopened);
  auto loaded = reopened->load(reference, "thread-1");
  ASSERT_EQ(loaded.index(), 0u);
  const auto& out = std::get<0>(loaded);
  EXPECT_EQ(describe(out), describe(messages));
  EXPECT_NE(out[0].native, messages[0].native);  // a fresh record, not the saved one
  EXPECT_TRUE(out[0].native->complete);
  EXPECT_EQ(dump(out[0].wire_output), R"({"id":"resp_1","big":123456789012345678901234567890})");
  EXPECT_FALSE(out[1].native);
  EXPECT_FALSE(out[1].wire_output);

  // An empty message list saved under an empty binding comes back as an empty list.
  auto empty = reopened->load(save(*reopened, {}, ""), "");
  ASSERT_EQ(empty.index(), 0u);
  EXPECT_TRUE(std::get<0>(empty).empty());
}

TEST_F(NativeArchiveTest, FilesArePrivateAndNeverHoldTheKey) {
  auto a = archive(provision());
  ASSERT_TRUE(a);
  auto reference = save(*a, sample_messages());

  // The key, its directory, the archive, its records directory, the manifest and the record must
  // all be owner-only.
  EXPECT_EQ(mode_of(key_), 0600u);
  EXPECT_EQ(mode_of(key_.parent_path()), 0700u);
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(mode_of(dir_ / "records"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "manifest.json"), 0600u);
  EXPECT_EQ(mode_of(record_path(reference)), 0600u);

  std::string key_text = read_file(key_);
  ASSERT_EQ(key_text.size(), 94u);
  ASSERT_EQ(key_text.rfind("tarnel-native-archive-key v1 ", 0), 0u);
  // Skips the 29-character header and decodes the 64 hex digits into the 32 raw key bytes. Neither
  // form may appear in any archive file.
  std::string hex = key_text.substr(29, 64), raw;
  for (std::size_t i = 0; i < 64; i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    auto bytes = read_file(entry.path());
    EXPECT_EQ(bytes.find(hex), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find(raw), std::string::npos) << entry.path();
    // opaque-bytes is RedactedThinking data from sample_messages; finding it would mean a record
    // holds message text in the clear.
    EXPECT_EQ(bytes.find("opaque-bytes"), std::string::npos) << "plaintext in " << entry.path();
  }
  EXPECT_EQ(files, 2);  // manifest and one record, no temporary files left
}

TEST_F(NativeArchiveTest, ProvisionReusesTheKeyAndRefusesASecondManifest) {
  ASSERT_TRUE(archive(provision()));
  // Provisioning an already provisioned directory is Misuse, not a quiet reopen.
  EXPECT_EQ(error_of(provision()).kind, ErrorKind::Misuse);
  std::string key_text = read_file(key_);
  // A second archive using the same key path leaves the key file unchanged byte for byte, so the
  // existing key is reused.
  auto other = NativeArchive::provision(root_ / "second", key_, "tenant-a", make_descriptor(), {});
  ASSERT_TRUE(archive(other));
  EXPECT_EQ(read_file(key_), key_text);
}

TEST_F(NativeArchiveTest, OpenRefusesTheWrongOwnerDescriptorKeyOrManifest) {
  auto a = archive(provision());
  ASSERT_TRUE(a);
  // matches_descriptor rejects a different revision as well as a different id.
  EXPECT_TRUE(a->matches_descriptor(make_descriptor()));
  EXPECT_FALSE(a->matches_descriptor(make_descriptor(4)));
  EXPECT_FALSE(a->matches_descriptor(make_descriptor(3, "other-chat")));

  fs::path other_key = root_ / "other.key";
  // A valid key file that is not this archive's key, and a directory that exists but was never
  // provisioned.
  write_key(other_key, kKeyLine);
  fs::create_directory(root_ / "empty");
  fs::permissions(root_ / "empty", fs::perms::owner_all);

  // Each row changes one input of open. A different owner gives Permission, and a different
  // descriptor revision or id gives ReplayIneligible. The wrong key gives Authentication, and a
  // missing path or an unprovisioned directory gives NotFound. An owner that is empty or not UTF-8
  // gives InvalidRequest.
  struct Case {
    const char* name;
    fs::path dir, key;
    std::string owner;
    descriptor::ValidatedDescriptor descriptor;
    ErrorKind kind;
  } cases[] = {
      {"owner", dir_, key_, "tenant-b", make_descriptor(), ErrorKind::Permission},
      {"descriptor revision", dir_, key_, "tenant-a", make_descriptor(4), ErrorKind::ReplayIneligible},
      {"descriptor id", dir_, key_, "tenant-a", make_descriptor(3, "other"), ErrorKind::ReplayIneligible},
      {"key", dir_, other_key, "tenant-a", make_descriptor(), ErrorKind::Authentication},
      {"missing directory", root_ / "nowhere", key_, "tenant-a", make_descriptor(), ErrorKind::NotFound},
      {"missing key", dir_, root_ / "no.key", "tenant-a", make_descriptor(), ErrorKind::NotFound},
      {"not provisioned", root_ / "empty", key_, "tenant-a", make_descriptor(), ErrorKind::NotFound},
      {"empty owner", dir_, key_, "", make_descriptor(), ErrorKind::InvalidRequest},
      {"owner not UTF-8", dir_, key_, "\xFF", make_descriptor(), ErrorKind::InvalidRequest},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(NativeArchive::open(c.dir, c.key, c.owner, c.descriptor, {})).kind, c.kind) << c.name;

  // Any edit to the manifest, even one that names the caller, breaks its MAC.
  auto manifest = read_file(dir_ / "manifest.json");
  auto at = manifest.find("tenant-a");
  ASSERT_NE(at, std::string::npos);
  // The edit keeps the length, and the caller now names the edited owner, so an owner comparison
  // alone would accept it. Authentication is expected instead.
  manifest.replace(at, 8, "tenant-b");
  write_file(dir_ / "manifest.json", manifest);
  auto tampered = NativeArchive::open(dir_, key_, "tenant-b", make_descriptor(), {});
  EXPECT_EQ(error_of(tampered).kind, ErrorKind::Authentication);
}

TEST_F(NativeArchiveTest, KeyFilesThatOthersCouldReadOrSwapAreRefused) {
  // Each case prepares the key path differently before provision. Problems with mode or file type
  // are Permission, and problems with the key text are InvalidConfig.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    ErrorKind kind;
  } cases[] = {
      {"group readable",
       [](const fs::path& p) { write_key(p, kKeyLine, kOwnerOnly | fs::perms::group_read); },
       ErrorKind::Permission},
      {"symbolic link",
       [this](const fs::path& p) {
         write_key(root_ / "real.key", kKeyLine);
         fs::create_symlink(root_ / "real.key", p);
       },
       ErrorKind::Permission},
      {"directory",
       [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms::owner_all);
       },
       ErrorKind::Permission},
      {"upper-case hex",
       [](const fs::path& p) { write_key(p, "tarnel-native-archive-key v1 " + std::string(64, 'B') + "\n"); },
       ErrorKind::InvalidConfig},
      {"no newline", [](const fs::path& p) { write_key(p, kKeyLine.substr(0, kKeyLine.size() - 1)); },
       ErrorKind::InvalidConfig},
      {"other version",
       [](const fs::path& p) { write_key(p, "tarnel-native-archive-key v2 " + std::string(64, 'b') + "\n"); },
       ErrorKind::InvalidConfig},
  };
  // Each case gets its own key and archive paths so cases cannot affect one another, and a refused
  // provision must leave no manifest.
  int n = 0;
  for (const auto& c : cases) {
    fs::path key = root_ / ("key-" + std::to_string(n));
    fs::path dir = root_ / ("archive-" + std::to_string(n++));
    c.make(key);
    auto result = NativeArchive::provision(dir, key, "tenant-a", make_descriptor(), {});
    EXPECT_EQ(error_of(result).kind, c.kind) << c.name;
    EXPECT_FALSE(fs::exists(dir / "manifest.json")) << c.name;
  }

  // The key must live outside the archive it protects, however it is spelled.
  const fs::path inside_paths[] = {dir_ / "archive.key", dir_ / "records" / "k", root_ / "keys" / ".." / "archive" / "k"};
  for (const auto& inside : inside_paths) {
    EXPECT_EQ(error_of(NativeArchive::provision(dir_, inside, "tenant-a", make_descriptor(), {})).kind,
              ErrorKind::InvalidRequest)
        << inside;
    EXPECT_FALSE(fs::exists(inside)) << inside;
  }
  ASSERT_TRUE(archive(provision()));
  // alias is a symbolic link to the archive, so a key path under it lies inside the archive though
  // its spelling does not show it.
  fs::create_symlink(dir_, root_ / "alias");
  EXPECT_EQ(error_of(NativeArchive::open(dir_, root_ / "alias" / "k", "tenant-a", make_descriptor(), {})).kind,
            ErrorKind::InvalidRequest);
}

TEST_F(NativeArchiveTest, ReferencesAreNeverPaths) {
  auto a = archive(provision());
  ASSERT_TRUE(a);
  auto reference = save(*a, sample_messages());
  std::string hex = reference.substr(5);
  // A copy of a valid record outside the records directory must stay out of
  // reach, whatever the reference spells.
  fs::copy_file(record_path(reference), dir_ / (hex + ".nar"));
  fs::copy_file(record_path(reference), root_ / (hex + ".nar"));

  std::string upper = hex;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Every entry must be InvalidRequest: missing or wrong prefix, changed case, wrong length, path
  // pieces, an absolute path, a NUL byte and a leading space. Several are padded to the valid 37
  // characters, such as nar1:../ plus 29 digits or /etc/passwd plus 21 zeros, so length alone
  // cannot reject them.
  const std::string refused[] = {
      "",
      hex,
      "nar1:",
      "nar1:" + upper,
      "nar2:" + hex,
      "NAR1:" + hex,
      "nar1:" + hex.substr(1),
      "nar1:" + hex + "0",
      "nar1:../" + hex.substr(3),
      "nar1:../../" + hex.substr(0, 26),
      "nar1:/etc/passwd" + std::string(21, '0'),
      "../" + hex + ".nar",
      (root_ / (hex + ".nar")).string(),
      "nar1:" + hex.substr(0, 31) + std::string(1, '\0'),
      " nar1:" + hex.substr(1),
  };
  for (const auto& r : refused) EXPECT_EQ(error_of(a->load(r, "b")).kind, ErrorKind::InvalidRequest) << r;
  // A correctly shaped reference that names no saved record is NotFound rather than
  // InvalidRequest.
  EXPECT_EQ(error_of(a->load("nar1:" + std::string(32, '0'), "b")).kind, ErrorKind::NotFound);
}

TEST_F(NativeArchiveTest, RecordsOpenOnlyIntactWithTheirBindingAndArchive) {
  auto a = archive(provision());
  ASSERT_TRUE(a);
  auto reference = save(*a, sample_messages(), "thread-1");
  auto path = record_path(reference);
  const std::string original = read_file(path);

  // A record opens only under the binding it was saved with; another binding or an empty one is
  // Permission.
  EXPECT_EQ(error_of(a->load(reference, "thread-2")).kind, ErrorKind::Permission);
  EXPECT_EQ(error_of(a->load(reference, "")).kind, ErrorKind::Permission);

  // Each edit flips one bit in the region its name gives or shortens the file. Every variant must
  // be refused with Permission, the same kind as a wrong binding.
  struct Case {
    const char* name;
    std::function<std::string(std::string)> edit;
  } cases[] = {
      {"magic", [](std::string s) { return s[0] ^= 1, s; }},
      {"record id", [](std::string s) { return s[6] ^= 1, s; }},
      {"nonce", [](std::string s) { return s[25] ^= 1, s; }},
      {"ciphertext", [](std::string s) { return s[s.size() / 2] ^= 1, s; }},
      {"tag", [](std::string s) { return s.back() ^= 1, s; }},
      {"truncated", [](std::string s) { return s.substr(0, s.size() - 1); }},
      {"header only", [](std::string s) { return s.substr(0, 40); }},
      {"empty", [](std::string) { return std::string(); }},
  };
  for (const auto& c : cases) {
    write_file(path, c.edit(original));
    EXPECT_EQ(error_of(a->load(reference, "thread-1")).kind, ErrorKind::Permission) << c.name;
  }

  // A symbolic link in place of the record is not followed.
  fs::remove(path);
  write_file(root_ / "outside.nar", original);
  fs::create_symlink(root_ / "outside.nar", path);
  EXPECT_EQ(error_of(a->load(reference, "thread-1")).kind, ErrorKind::Permission);

  // A record moved into another archive under the same key does not open there.
  fs::remove(path);
  // Archive b shares the key and owner with a, so the refusal shows a record is tied to the
  // archive that saved it.
  auto b = archive(NativeArchive::provision(root_ / "b", key_, "tenant-a", make_descriptor(), {}));
  ASSERT_TRUE(b);
  write_file(root_ / "b" / "records" / (reference.substr(5) + ".nar"), original);
  EXPECT_EQ(error_of(b->load(reference, "thread-1")).kind, ErrorKind::Permission);

  // With the original bytes back the load succeeds, so the refusals above came from the edits and
  // not from lasting state in a.
  write_file(path, original);
  EXPECT_EQ(a->load(reference, "thread-1").index(), 0u);
}

TEST(NativeArchiveLimitsTest, ZeroMeansDefaultAndOthersAreCapped) {
  // A zero limit takes the default: 32 MiB for max_bytes, 100000 messages, 1000000 parts, depth
  // 64, 1000000 records and 1 GiB of store bytes.
  auto defaults = effective_archive_limits({});
  EXPECT_EQ(defaults.max_bytes, 33554432u);
  EXPECT_EQ(defaults.max_messages, 100000u);
  EXPECT_EQ(defaults.max_parts, 1000000u);
  EXPECT_EQ(defaults.max_json_depth, 64u);
  EXPECT_EQ(defaults.max_records, 1000000u);
  EXPECT_EQ(defaults.max_store_bytes, 1073741824u);
  // Values above the caps are lowered: max_bytes to 256 MiB, depth to 512 and store bytes to 1
  // TiB. Nonzero values under the caps, even 1, are kept as given.
  auto capped = effective_archive_limits({UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX});
  EXPECT_EQ(capped.max_bytes, 268435456u);
  EXPECT_EQ(capped.max_json_depth, 512u);
  EXPECT_EQ(capped.max_store_bytes, 1099511627776u);
  auto kept = effective_archive_limits({1, 2, 3, 4, 5, 6});
  EXPECT_EQ(kept.max_bytes, 1u);
  EXPECT_EQ(kept.max_store_bytes, 6u);
}

TEST_F(NativeArchiveTest, LimitBreachesAreResourceLimit) {
  auto messages = sample_messages();  // 2 messages, 17 parts, documents 3 deep
  // Fields are in the order the defaults test reads them: bytes, messages, parts, depth, records,
  // store bytes. Each cap sits under what the sample needs: 1 message of 2, and 16 parts of 17 (12
  // plus 3 plus the 2 native replay items). The depth cap is 2, and a tool input is three levels
  // deep.
  struct Case {
    const char* name;
    NativeArchiveLimits limits;
  } cases[] = {
      {"messages", {0, 1, 0, 0, 0, 0}},
      {"parts", {0, 0, 16, 0, 0, 0}},
      {"depth", {0, 0, 0, 2, 0, 0}},
      {"bytes", {512, 0, 0, 0, 0, 0}},
      {"store bytes", {0, 0, 0, 0, 0, 600}},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto a = archive(NativeArchive::provision(root_ / std::to_string(n++), key_, "t", make_descriptor(), c.limits));
    ASSERT_TRUE(a);
    EXPECT_EQ(error_of(a->save(messages, "")).kind, ErrorKind::ResourceLimit) << c.name;
    // A refused save must leave the records directory empty.
    EXPECT_TRUE(fs::is_empty(root_ / std::to_string(n - 1) / "records")) << c.name;
  }

  // The fifth field caps the archive at one record, so the first save fits and the second is
  // refused.
  auto a = archive(NativeArchive::provision(dir_, key_, "tenant-a", make_descriptor(), {0, 0, 0, 0, 1, 0}));
  ASSERT_TRUE(a);
  auto reference = save(*a, messages);
  EXPECT_EQ(error_of(a->save(messages, "b")).kind, ErrorKind::ResourceLimit);

  // A record saved under wide limits does not load under narrower ones.
  for (const auto& c : cases) {
    // Store bytes is skipped, so loading is checked only against the other caps.
    if (std::string_view(c.name) == "store bytes") continue;
    // Reopens the same archive with a narrower limit, under which the saved record must be refused
    // as ResourceLimit.
    auto narrow = archive(open(c.limits));
    ASSERT_TRUE(narrow);
    EXPECT_EQ(error_of(narrow->load(reference, "b")).kind, ErrorKind::ResourceLimit) << c.name;
  }
}
