/*
 * Builds a made-up product for the service to hand out: a distribution zip full of generated
 * configuration, scripts and jars, and a handful of updates to it on two channels. One
 * pseudo-random sequence, started from the seed, is passed by reference through the functions that
 * lay out the files, so their order of calls decides what goes into which file. AddDemoProduct
 * loads the catalog, writes the distribution, replays the demo steps on in-memory copies of the
 * same files, packs what each step changed into its own archive, and stores the catalog last.
 * MakeDemoDistribution stops after the distribution and leaves the catalog alone. Failures travel
 * back as error texts, and an empty optional means success.
 */
#include "catalog.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "archive_writer.h"
#include "data.h"

namespace updatesvc {

namespace {

// Every entry carries this time, so that a seed gives the same bytes on
// every run: 2024-01-01 00:00:00 UTC.
constexpr time_t entryTime = 1704067200;

// splitmix64: small, and the same sequence everywhere, unlike the standard
// library's distributions.
class Random {
 public:
  // A seed of 0 works like any other, because Next adds a non-zero constant to the state before it
  // mixes.
  explicit Random(uint64_t seed) : state_(seed) {}
  // The state is a plain counter that wraps around at 64 bits, which is well defined for unsigned
  // numbers; the shifts and multiplications turn it into the output and are not fed back into it.
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // In [low, high].
  uint64_t Between(uint64_t low, uint64_t high) { return low + Next() % (high - low + 1); }
  // The remainder lies in 0 to 99, so Chance(40) holds for 0 to 39; 0 gives false for every draw
  // and 100 gives true.
  bool Chance(unsigned percent) { return Next() % 100 < percent; }
  // Also takes a braced list, which lives as a temporary array until the end of the full
  // expression. The result must therefore be used or copied there, as the callers do, and not be
  // kept as a reference.
  template <typename T, size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Next() % N];
  }
  // One draw fills eight bytes and the last one is cut to what is left: 10 bytes take two draws,
  // copied as 8 and 2. The words are copied in the machine's own byte order.
  std::string Bytes(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; i += 8) {
      const uint64_t word = Next();
      std::memcpy(out.data() + i, &word, std::min<size_t>(8, size - i));
    }
    return out;
  }

 private:
  // The whole state of the generator. A copy would repeat the same sequence, which is why the
  // functions below take a Random by reference.
  uint64_t state_;
};

// The entries of the archive in the order they are added, each folder's
// entry before its first file.
class Layout {
 public:
  // The product's top folder becomes the first entry, before any file is added.
  explicit Layout(std::string root) : root_(std::move(root)) { folder(root_ + "/"); }
  // Walks the slashes of the full name and adds the folder that ends at each: "bin/server.sh"
  // below "p" asks for "p/" and "p/bin/" and then adds the file. File names are not compared with
  // earlier ones, so a path given twice would make two entries.
  void File(const std::string& relative, std::string content, unsigned mode = 0644) {
    const std::string name = root_ + "/" + relative;
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      folder(name.substr(0, slash + 1));
    }
    entries_.push_back({name, std::move(content), mode});
  }
  const std::vector<ZipEntry>& Entries() const { return entries_; }

 private:
  // The set holds names with their trailing slash; its insert reports whether the name is new, so
  // a folder shared by many files gets a single entry.
  void folder(const std::string& name) {
    if (folders_.insert(name).second) entries_.push_back({name, "", 0755});
  }
  std::string root_;
  std::set<std::string> folders_;
  std::vector<ZipEntry> entries_;
};

// Jars and web archives: a zip signature, then bytes that do not compress.
std::string binary(Random& random, size_t low, size_t high) {
  // The limits count the bytes after the signature: 1024 and 12288 give a file of 1028 to 12292
  // bytes.
  return std::string("PK\x03\x04", 4) + random.Bytes(random.Between(low, high));
}

// A configuration document, written out in any of the four formats.
enum class Kind { Number, Flag, Text };
// Value is already in its written form. Type matters to the TOML and YAML writers, which put
// quotes around Text and leave numbers and flags bare; the properties and XML writers ignore it.
struct Setting {
  std::string Key;
  std::string Value;
  Kind Type = Kind::Text;
};
// Name is written as it stands in TOML, YAML and properties files, and goes through camel for an
// XML element.
struct Section {
  std::string Name;
  std::vector<Setting> Settings;
};

// Pick takes a remainder by the number of names, so adding, removing or moving one changes the
// files that a given seed produces.
constexpr const char* sectionNames[] = {
    "server",     "http",        "https",      "database",   "datasource",   "cache",        "security",
    "keystore",   "truststore",  "session",    "logging",    "metrics",      "cluster",      "transport",
    "registry",   "user_store",  "auth",       "mail",       "scheduler",    "monitoring",   "tenant",
    "deployment", "proxy",       "cors",       "throttling", "analytics",    "notification", "audit",
    "token",      "thread_pool", "statistics", "indexing",   "event_broker", "gateway",
};

// The first draw chooses one of twenty cases, 19 falling to the default, and some cases draw again
// for their value. TOML and YAML put text between double quotes without escaping it, so a value
// added here must hold neither a double quote nor a backslash.
Setting setting(Random& random, const std::string& section) {
  switch (random.Between(0, 19)) {
    case 0:
      return {"hostname", random.Pick({"localhost", "store.example.com", "10.0.0.12", "node-1.internal"})};
    case 1:
      return {"port", std::to_string(random.Between(8000, 9999)), Kind::Number};
    case 2:
      return {"enabled", random.Chance(50) ? "true" : "false", Kind::Flag};
    case 3:
      // Whole seconds written as milliseconds, from 1000 to 120000.
      return {"timeout", std::to_string(random.Between(1, 120) * 1000), Kind::Number};
    case 4:
      return {"max_connections", std::to_string(random.Between(10, 500)), Kind::Number};
    case 5:
      return {"min_idle", std::to_string(random.Between(1, 20)), Kind::Number};
    case 6:
      return {"url", fmt::format("jdbc:h2:./repository/database/{}_DB;DB_CLOSE_ON_EXIT=FALSE", section)};
    case 7:
      return {"username", random.Pick({"admin", "store_user", "service", "reader"})};
    case 8:
      // Doubled braces come out as single ones: the section "database" gives
      // "$secret{database_password}".
      return {"password", fmt::format("$secret{{{}_password}}", section)};
    case 9:
      return {"driver", random.Pick({"org.h2.Driver", "com.mysql.cj.jdbc.Driver", "org.postgresql.Driver"})};
    case 10:
      return {"file", fmt::format("${{product.home}}/repository/resources/{}/{}.{}", section,
                                  random.Pick({"store", "primary", "client"}), random.Pick({"jks", "p12", "pem"}))};
    case 11:
      return {"type", random.Pick({"default", "database", "ldap", "file", "memory"})};
    case 12:
      return {"algorithm", random.Pick({"SHA-256", "RSA", "AES/GCM/NoPadding", "HmacSHA256"})};
    case 13:
      return {"validation_query", "SELECT 1"};
    case 14:
      // Multiples of five minutes, from 300 to 21600 seconds.
      return {"expiry_seconds", std::to_string(random.Between(1, 72) * 300), Kind::Number};
    case 15:
      return {"level", random.Pick({"INFO", "WARN", "DEBUG", "ERROR"})};
    case 16:
      // The braces in these patterns survive because the writers pass a value to fmt as an
      // argument, not as a format string.
      return {"pattern", random.Pick({"[%d] %5p {%c} - %m%ex%n", "%d{HH:mm:ss} %-5level %logger - %msg%n"})};
    case 17:
      return {"class", fmt::format("org.kavo.store.{}.{}", section,
                                   random.Pick({"DefaultHandler", "Manager", "Listener", "Provider"}))};
    case 18:
      return {"max_threads", std::to_string(random.Between(4, 256)), Kind::Number};
    default:
      return {"charset", "UTF-8"};
  }
}

// Draws between low and high sections. Each pass of the loop adds one, so it ends even when names
// repeat.
std::vector<Section> document(Random& random, size_t low, size_t high) {
  std::vector<Section> sections;
  std::set<std::string> used;
  const size_t count = random.Between(low, high);
  while (sections.size() < count) {
    std::string name = random.Pick(sectionNames);
    // A repeated name gets the number of sections made so far: a second "cache" in fourth place
    // becomes "cache_3". That number grows with each section, so two suffixed names cannot be
    // equal, and no table or element appears twice.
    if (!used.insert(name).second) name += "_" + std::to_string(sections.size());
    Section section{name, {}};
    std::set<std::string> keys;
    const size_t settings = random.Between(5, 12);
    // This counts attempts, not results: a key drawn again is dropped, since a TOML table may not
    // define a key twice. A section can thus end up with fewer than five settings, though it has
    // at least one.
    for (size_t i = 0; i < settings; ++i) {
      Setting s = setting(random, name);
      if (keys.insert(s.Key).second) section.Settings.push_back(std::move(s));
    }
    sections.push_back(std::move(section));
  }
  return sections;
}

// Drops each underscore and raises the letter after it: "thread_pool" becomes "ThreadPool" and
// "cache_3" becomes "Cache3". Other separators, such as a hyphen, stay.
std::string camel(const std::string& key, bool upperFirst) {
  std::string out;
  bool upper = upperFirst;
  for (const char c : key) {
    if (c == '_') {
      upper = true;
    } else {
      // The cast matters because toupper is undefined for negative values, which a plain char may
      // hold.
      out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    }
  }
  return out;
}

// Covers text between tags. Quotes are left as they are, so the result does not fit inside an
// attribute value.
std::string escapeXML(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Puts the comment mark before both lines, for the formats that comment with a leading mark; the
// XML writer builds its own block instead.
std::string header(const std::string& comment, const std::string& pattern, const std::string& file) {
  return fmt::format("{} {} of {}.\n{} Changes take effect when the server starts again.\n", comment, file, pattern,
                     comment);
}

// The low and high limits give the number of sections, so that the main configuration file can be
// made larger than the others.
std::string toml(Random& random, const std::string& pattern, const std::string& file, size_t low, size_t high) {
  std::string out = header("#", pattern, file);
  for (const auto& section : document(random, low, high)) {
    out += fmt::format("\n[{}]\n", section.Name);
    for (const auto& s : section.Settings) {
      // The form "key = value", with one space on either side, is what the demo steps search for
      // with needles such as "port = " and "max_connections = ". Changing the spacing here would
      // send those steps to their fallback text.
      out += s.Type == Kind::Text ? fmt::format("{} = \"{}\"\n", s.Key, s.Value) : s.Key + " = " + s.Value + "\n";
    }
  }
  return out;
}

std::string yaml(Random& random, const std::string& pattern, const std::string& file) {
  std::string out = header("#", pattern, file);
  for (const auto& section : document(random, 4, 10)) {
    out += fmt::format("\n{}:\n", section.Name);
    for (const auto& s : section.Settings) {
      out +=
          s.Type == Kind::Text ? fmt::format("  {}: \"{}\"\n", s.Key, s.Value) : "  " + s.Key + ": " + s.Value + "\n";
    }
    // About four sections in ten also get a list. Its key "members" is not one that setting
    // returns, so it cannot clash with a setting of the same section.
    if (random.Chance(40)) {
      out += "  members:\n";
      // The list's length is drawn once, in the loop's initialiser, and not again on each pass.
      for (uint64_t i = 0, n = random.Between(2, 5); i < n; ++i) out += fmt::format("    - node-{}\n", i + 1);
    }
  }
  return out;
}

// Properties files have no sections, so the section's name becomes a prefix of the key, as in
// "cache.level = INFO". The demo step that edits log4j2.properties looks for ".level = " and
// depends on this form.
std::string properties(Random& random, const std::string& pattern, const std::string& file) {
  std::string out = header("#", pattern, file);
  for (const auto& section : document(random, 4, 12)) {
    out += fmt::format("\n# {}\n", section.Name);
    for (const auto& s : section.Settings) out += fmt::format("{}.{} = {}\n", section.Name, s.Key, s.Value);
  }
  return out;
}

// `root` names the outermost element. Section and key names become camel-case elements, so
// "user_store" with "max_threads" gives MaxThreads inside UserStore.
std::string xml(Random& random, const std::string& pattern, const std::string& file, const std::string& root) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!--\n  " + escapeXML(file) + " of " +
                    escapeXML(pattern) + ".\n  Changes take effect when the server starts again.\n-->\n";
  out += fmt::format("<{} xmlns=\"http://kavo.example/xsd/store\">\n", root);
  for (const auto& section : document(random, 4, 12)) {
    const std::string element = camel(section.Name, true);
    out += fmt::format("\n    <{}>\n", element);
    for (const auto& s : section.Settings) {
      const std::string key = camel(s.Key, true);
      out += fmt::format("        <{}>{}</{}>\n", key, escapeXML(s.Value), key);
    }
    out += fmt::format("    </{}>\n", element);
  }
  return out + fmt::format("</{}>\n", root);
}

// The text is a fmt format string, so a literal brace in the script would have to be doubled; the
// script writes $NAME without braces. The first demo step finds the line that begins
// JAVA_OPTS="$JAVA_OPTS and replaces it, so that beginning has to stay.
std::string shellScript(Random& random, const std::string& pattern, const std::string& title,
                        const std::string& mainClass) {
  // The heap starts at 256 to 1024 MB and may grow to 1024 to 4096 MB. The two ranges meet at
  // 1024, so the initial size cannot exceed the maximum, which Java would refuse.
  return fmt::format(R"(#!/bin/sh
# ---------------------------------------------------------------------------
# {1} script for {0}
#
# Environment variables
#   JAVA_HOME   the Java installation to run with
#   JAVA_OPTS   (optional) options for the Java runtime
# ---------------------------------------------------------------------------

# Follow links to find where the product lies.
PRG="$0"
while [ -h "$PRG" ]; do
  ls=$(ls -ld "$PRG")
  link=$(expr "$ls" : '.*-> \(.*\)$')
  if expr "$link" : '/.*' > /dev/null; then
    PRG="$link"
  else
    PRG="$(dirname "$PRG")/$link"
  fi
done
PRGDIR=$(dirname "$PRG")
[ -z "$PRODUCT_HOME" ] && PRODUCT_HOME=$(cd "$PRGDIR/.." && pwd)

if [ -z "$JAVA_HOME" ]; then
  echo "JAVA_HOME is not set: point it at a Java installation." >&2
  exit 1
fi

CLASSPATH="$PRODUCT_HOME/bin/bootstrap.jar"
for jar in "$PRODUCT_HOME"/lib/*.jar; do
  CLASSPATH="$CLASSPATH:$jar"
done

JAVA_OPTS="$JAVA_OPTS -Xms{2}m -Xmx{3}m -XX:+HeapDumpOnOutOfMemoryError"
exec "$JAVA_HOME/bin/java" $JAVA_OPTS \
  -Dproduct.home="$PRODUCT_HOME" \
  -Djava.io.tmpdir="$PRODUCT_HOME/tmp" \
  -Dfile.encoding=UTF8 \
  -classpath "$CLASSPATH" {4} "$@"
)",
                     pattern, title, random.Between(1, 4) * 256, random.Between(4, 16) * 256, mainClass);
}

// Draws nothing from the random sequence, so a change here leaves the other files of a seed alone.
// The lines end in CR LF, the Windows convention, and %~dp0.. is the folder above the one the
// script lies in.
std::string batchScript(const std::string& pattern, const std::string& title, const std::string& mainClass) {
  return fmt::format(
      "@echo off\r\nrem {1} script for {0}\r\nrem JAVA_HOME must point at a Java installation.\r\n\r\n"
      "if \"%JAVA_HOME%\" == \"\" goto noJava\r\nset PRODUCT_HOME=%~dp0..\r\n"
      "set CLASSPATH=%PRODUCT_HOME%\\bin\\bootstrap.jar;%PRODUCT_HOME%\\lib\\*\r\n"
      "\"%JAVA_HOME%\\bin\\java\" %JAVA_OPTS% -Dproduct.home=\"%PRODUCT_HOME%\" -classpath \"%CLASSPATH%\" {2} %*\r\n"
      "goto end\r\n\r\n:noJava\r\necho JAVA_HOME is not set.\r\n\r\n:end\r\n",
      pattern, title, mainClass);
}

// Names without a prefix; sql puts REG_, IDN_ or STORE_ in front, so that the three script sets of
// a dialect do not share table names.
constexpr const char* tableNames[] = {"USER",    "ROLE",        "USER_ROLE",    "PERMISSION", "TENANT",      "CLAIM",
                                      "PROFILE", "RESOURCE",    "PROPERTY",     "TAG",        "COMMENT",     "RATING",
                                      "LOG",     "ASSOCIATION", "SUBSCRIPTION", "API",        "APPLICATION", "KEY",
                                      "POLICY",  "SESSION",     "TOKEN",        "AUDIT",      "EVENT",       "SCOPE"};

// Only "mysql" and "oracle" change the text; any other dialect gets the common types and is merely
// named in the heading.
std::string sql(Random& random, const std::string& pattern, const std::string& dialect, const std::string& prefix) {
  const bool mysql = dialect == "mysql";
  const bool oracle = dialect == "oracle";
  const std::string text = oracle ? "VARCHAR2" : "VARCHAR";
  // MySQL numbers the rows through the column's type; for Oracle the script creates a sequence per
  // table further down.
  const std::string id = oracle ? "NUMBER(10)" : mysql ? "INTEGER AUTO_INCREMENT" : "INTEGER";
  std::string out = fmt::format("-- Tables of {} for {}.\n-- Run once against an empty database.\n", pattern, dialect);
  std::set<std::string> made;
  for (uint64_t t = 0, n = random.Between(8, 20); t < n; ++t) {
    const std::string table = prefix + random.Pick(tableNames);
    // A table drawn twice is skipped before its columns are drawn, so a script may hold fewer
    // tables than the 8 to 20 attempts.
    if (!made.insert(table).second) continue;
    out += fmt::format("\nCREATE TABLE {}{} (\n", oracle ? "" : "IF NOT EXISTS ", table);
    out += fmt::format("    {}_ID {} NOT NULL,\n", table, id);
    // Widths are multiples of 8, from 32 to 256 characters.
    out += fmt::format("    {}_NAME {}({}) NOT NULL,\n", table, text, random.Between(4, 32) * 8);
    for (uint64_t c = 0, columns = random.Between(1, 6); c < columns; ++c) {
      out +=
          fmt::format("    {}_{} {},\n", table, random.Pick({"VALUE", "TYPE", "OWNER", "DESCRIPTION", "PATH", "STATE"}),
                      random.Chance(50) ? text + "(255)" : "INTEGER DEFAULT 0");
    }
    out += fmt::format("    {}_TENANT_ID INTEGER DEFAULT -1234,\n    PRIMARY KEY ({}_ID)\n){};\n", table, table,
                       mysql ? " ENGINE INNODB" : "");
    if (random.Chance(50)) {
      out += fmt::format("CREATE INDEX IDX_{0}_NAME ON {0} ({0}_NAME, {0}_TENANT_ID);\n", table);
    }
    if (oracle) {
      out += fmt::format("CREATE SEQUENCE {0}_SEQUENCE START WITH 1 INCREMENT BY 1 NOCACHE;\n", table);
    }
  }
  return out;
}

// Libraries, from the platform and from elsewhere: name and version.
constexpr const char* libraries[] = {
    // lib-core's updates must not touch lib-core-extras, whose name starts
    // alike.
    "lib-core",
    "lib-core-extras",
    "commons-io",
    "commons-lang3",
    "commons-codec",
    "commons-logging",
    "commons-pool2",
    "commons-dbcp2",
    "jackson-core",
    "jackson-databind",
    "jackson-annotations",
    "gson",
    "guava",
    "slf4j-api",
    "log4j-api",
    "log4j-core",
    "h2",
    "snakeyaml",
    "toml4j",
    "bcprov",
    "bcpkix",
    "httpclient",
    "httpcore",
    "netty-buffer",
    "netty-codec",
    "netty-handler",
    "netty-transport",
    "jaxb-api",
    "javax.servlet-api",
    "tomcat-catalina",
    "tomcat-coyote",
    "tomcat-jasper",
    "xercesImpl",
    "xml-apis",
    "woodstox-core",
    "stax2-api",
    "jetty-util",
    "hikaricp",
    "quartz",
    "json-smart",
    "nimbus-jose-jwt",
    "caffeine",
};
// Crossed with the parts below: 26 modules with 8 parts each give 208 plugin jars.
constexpr const char* platformModules[] = {
    "core",    "registry", "user",     "security",  "http",     "cache",   "events",    "datasource", "logging",
    "metrics", "tenant",   "identity", "store",     "api",      "webapp",  "cluster",   "deployment", "transaction",
    "config",  "query",    "mail",     "scheduler", "throttle", "gateway", "analytics", "indexing",
};
// The empty part stands for the module itself: "core" gives org.kavo.store.core_5.1.0.jar for
// version 5.1.0, and ".api" gives org.kavo.store.core.api_5.1.0.jar.
constexpr const char* moduleParts[] = {"", ".api", ".impl", ".ui", ".stub", ".server", ".common", ".feature"};

// A library's version follows from its name alone, so that every seed lays
// out the same files.
std::string version(std::string_view library) {
  // The hash seeds a generator of its own, so asking for a version takes nothing from the layout's
  // sequence, and a library gets the same version under lib and among the plugins. The first
  // number is at least 1 and the result starts with a digit, which Draft::Bump relies on to tell a
  // version from a longer library name.
  uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a
  for (const char c : library) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  Random random(hash);
  return fmt::format("{}.{}.{}", random.Between(1, 9), random.Between(0, 20), random.Between(0, 12));
}

void addScripts(Layout& layout, Random& random, const std::string& pattern) {
  const std::pair<const char*, const char*> scripts[] = {
      {"server", "org.kavo.store.bootstrap.Bootstrap"},    {"stop", "org.kavo.store.bootstrap.Shutdown"},
      {"version", "org.kavo.store.bootstrap.Version"},     {"ciphertool", "org.kavo.store.tools.CipherTool"},
      {"chpasswd", "org.kavo.store.tools.ChangePassword"}, {"tenant", "org.kavo.store.tools.TenantTool"},
      {"import-data", "org.kavo.store.tools.Importer"},    {"export-data", "org.kavo.store.tools.Exporter"},
      {"dbverify", "org.kavo.store.tools.DatabaseCheck"},  {"keytool", "org.kavo.store.tools.KeyTool"},
  };
  for (const auto& [name, mainClass] : scripts) {
    // The conversion to a string makes this compare characters; two plain character pointers would
    // be compared by address.
    const std::string title = camel(std::string(name) == "import-data" ? "import" : name, true);
    // The shell script needs the execute bits to be started directly; the batch file below takes
    // the default 0644.
    layout.File(fmt::format("bin/{}.sh", name), shellScript(random, pattern, title, mainClass), 0755);
    layout.File(fmt::format("bin/{}.bat", name), batchScript(pattern, title, mainClass));
  }
  // Both kinds of script put this jar first on the class path.
  layout.File("bin/bootstrap.jar", binary(random, 4096, 16384));
}

void addConfiguration(Layout& layout, Random& random, const std::string& pattern) {
  layout.File("conf/launcher.properties", properties(random, pattern, "launcher.properties"));
  layout.File("conf/jndi.properties", properties(random, pattern, "jndi.properties"));
  layout.File("conf/wrapper.toml", toml(random, pattern, "wrapper.toml", 4, 8));
  layout.File("conf/logging.yaml", yaml(random, pattern, "logging.yaml"));
  layout.File("conf/server.xml", xml(random, pattern, "server.xml", "Server"));

  // The largest document, with 16 to 24 sections; three of the demo steps edit it.
  layout.File("repository/conf/deployment.toml", toml(random, pattern, "deployment.toml", 16, 24));
  // Pairs of file and outermost element. A path may name subfolders, since Layout::File adds their
  // entries.
  const std::pair<const char*, const char*> xmlFiles[] = {
      {"server.xml", "Server"},
      {"registry.xml", "Registry"},
      {"users.xml", "UserManager"},
      {"identity.xml", "Identity"},
      {"cache.xml", "Cache"},
      {"datasources/primary-datasources.xml", "Datasources"},
      {"datasources/store-datasources.xml", "Datasources"},
      {"security/authenticators.xml", "Authenticators"},
      {"security/secret-vault.xml", "SecretVault"},
      {"http/connectors.xml", "Connectors"},
      {"http/context.xml", "Context"},
      {"messaging/broker.xml", "Broker"},
      {"etc/jmx.xml", "JMX"},
      {"etc/tasks.xml", "Tasks"},
      {"etc/mime-types.xml", "MimeTypes"},
  };
  for (const auto& [file, root] : xmlFiles) {
    layout.File(std::string("repository/conf/") + file, xml(random, pattern, file, root));
  }
  for (const char* file : {"log4j2.properties", "security/cipher-tool.properties", "etc/launch.properties",
                           "http/mime-mappings.properties", "identity/claims.properties"}) {
    layout.File(std::string("repository/conf/") + file, properties(random, pattern, file));
  }
  for (const char* file :
       {"metrics.yaml", "messaging/streams.yaml", "identity/providers.yaml", "etc/scheduler.yaml", "cluster.yaml"}) {
    layout.File(std::string("repository/conf/") + file, yaml(random, pattern, file));
  }
  for (const char* file : {"default.json.toml", "identity/identity.toml", "etc/throttling.toml"}) {
    layout.File(std::string("repository/conf/") + file, toml(random, pattern, file, 4, 10));
  }
}

// Libraries under lib have a hyphen before the version and plugins an underscore. Draft::Bump
// searches for the hyphen form, so it finds the jars under lib. The platform's own modules carry
// the product's version instead of one derived from their name.
void addJars(Layout& layout, Random& random, const std::string& productVersion) {
  for (const char* library : libraries) {
    layout.File(fmt::format("lib/{}-{}.jar", library, version(library)), binary(random, 1024, 12288));
  }
  for (const char* module : platformModules) {
    for (const char* part : moduleParts) {
      layout.File(fmt::format("repository/components/plugins/org.kavo.store.{}{}_{}.jar", module, part, productVersion),
                  binary(random, 512, 8192));
    }
  }
  for (const char* library : libraries) {
    layout.File(fmt::format("repository/components/plugins/{}_{}.jar", library, version(library)),
                binary(random, 512, 8192));
  }
}

// Adds the web application twice, as a packed file and as a folder. The packed one holds random
// bytes and not the folder's files, so the two need not agree.
void addWebApplication(Layout& layout, Random& random, const std::string& pattern) {
  const std::string webapps = "repository/deployment/server/webapps/";
  layout.File(webapps + "console.war", binary(random, 16384, 65536));
  const std::string app = webapps + "console/";
  layout.File(
      app + "META-INF/MANIFEST.MF",
      fmt::format("Manifest-Version: 1.0\r\nImplementation-Title: console\r\nImplementation-Version: {}\r\n\r\n",
                  pattern));
  layout.File(app + "WEB-INF/web.xml", xml(random, pattern, "web.xml", "WebApp"));
  layout.File(app + "WEB-INF/classes/application.properties", properties(random, pattern, "application.properties"));
  for (const char* jar : {"console-core", "console-ui", "console-api"}) {
    layout.File(fmt::format("{}WEB-INF/lib/{}-{}.jar", app, jar, version(jar)), binary(random, 2048, 8192));
  }
  layout.File(app + "index.jsp",
              fmt::format("<%@ page contentType=\"text/html;charset=UTF-8\" %>\n<!DOCTYPE html>\n<html>\n<head>\n"
                          "  <title>{} console</title>\n  <link rel=\"stylesheet\" href=\"css/main.css\">\n"
                          "</head>\n<body>\n  <div id=\"app\"></div>\n  <script src=\"js/main.js\"></script>\n"
                          "</body>\n</html>\n",
                          pattern));
  std::string css;
  for (const char* selector : {"body", "header", ".menu", ".menu a", ".content", "table", "th", "td", "footer"}) {
    // The colour is padded to six hexadecimal digits, so 255 is written as #0000ff; the doubled
    // braces leave single ones in the style sheet.
    css += fmt::format("{} {{\n  margin: {}px;\n  padding: {}px;\n  color: #{:06x};\n}}\n\n", selector,
                       random.Between(0, 16), random.Between(0, 24), random.Between(0, 0xffffff));
  }
  layout.File(app + "css/main.css", css);
  std::string js = "'use strict';\n\n";
  for (const char* view : {"home", "products", "users", "settings", "logs"}) {
    js += fmt::format("function show_{0}(root) {{\n  root.innerHTML = '<h1>{0}</h1>';\n  return {1};\n}}\n\n", view,
                      random.Between(1, 1000));
  }
  layout.File(app + "js/main.js", js);
}

// Six dialects with three scripts each give 18 files. A demo step later removes the three for db2.
void addDatabaseScripts(Layout& layout, Random& random, const std::string& pattern) {
  for (const char* dialect : {"h2", "mysql", "postgresql", "oracle", "mssql", "db2"}) {
    layout.File(fmt::format("dbscripts/{}.sql", dialect), sql(random, pattern, dialect, "REG_"));
    layout.File(fmt::format("dbscripts/identity/{}.sql", dialect), sql(random, pattern, dialect, "IDN_"));
    layout.File(fmt::format("dbscripts/store/{}.sql", dialect), sql(random, pattern, dialect, "STORE_"));
  }
}

// The last hyphen separates name and version, so "store-server-5.1.0" splits into "store-server"
// and "5.1.0", while "-5.1.0" and "store-" fail for an empty half. The pattern becomes a folder
// and a file name, hence no slash, no NUL byte and a limit on its length. The version need not be
// numeric.
bool validPattern(const std::string& pattern) {
  const size_t dash = pattern.rfind('-');
  return !pattern.empty() && pattern.size() <= 200 && pattern.find('/') == std::string::npos &&
         pattern.find('\0') == std::string::npos && dash != std::string::npos && dash > 0 && dash + 1 < pattern.size();
}

}  // namespace

// The distribution's files below its folder, laid out for the pattern.
Layout distribution(const std::string& pattern, uint64_t seed) {
  // All files share this one sequence. Another draw, or a file added or moved between the calls
  // below, changes the generated content of what comes after it for the same seed.
  Random random(seed);
  Layout layout(pattern);
  // Needs a pattern with a hyphen; both callers check it with validPattern first.
  const std::string productVersion = pattern.substr(pattern.rfind('-') + 1);
  layout.File("README.txt", fmt::format("{}\n\nStart the server with bin/server.sh; stop it with bin/stop.sh.\n"
                                        "Configuration lies in repository/conf, database scripts in dbscripts.\n",
                                        pattern));
  layout.File("LICENSE.txt",
              "Copyright KAVO. All rights reserved.\n\nUse of this product is subject to the terms "
              "of the licence agreement\nunder which it was supplied.\n");
  layout.File("updates/product.txt", pattern + "\n");
  addScripts(layout, random, pattern);
  addConfiguration(layout, random, pattern);
  addJars(layout, random, productVersion);
  addWebApplication(layout, random, pattern);
  addDatabaseScripts(layout, random, pattern);
  return layout;
}

// Where the demo's updates begin: 2025-01-01 00:00:00 UTC in milliseconds,
// one week apart.
constexpr int64_t firstLevel = 1735689600000;
// 604800000 milliseconds: the first update has level 1735689600000, the second 1736294400000 and
// the fifth 1738108800000.
constexpr int64_t levelStep = 7LL * 24 * 3600 * 1000;
constexpr const char* platformName = "basalt";

// One update being drafted on a channel: what it changes in the channel's
// copy of the product, and the files its archive carries.
class Draft {
 public:
  // Keeps a reference to the channel's files, so a step's changes are there for the channel's next
  // draft. The map has to outlive the draft.
  explicit Draft(std::map<std::string, ZipEntry>& files) : files_(files) {}
  // Throws std::out_of_range when the channel has no such file. The reference points into the map,
  // so it must not be used after the file is removed or rewritten; the steps build their new text
  // from it before they call Modify.
  const std::string& Content(const std::string& path) const { return files_.at(path).Content; }
  bool Has(const std::string& path) const { return files_.contains(path); }
  // Does not check that the file exists, which Bump uses to list a new jar as modified. Each call
  // adds to the list, so a step should name a path once.
  void Modify(const std::string& path, std::string content) {
    put(path, std::move(content));
    update_.ModifiedFiles.push_back(path);
  }
  void Add(const std::string& path, std::string content) {
    put(path, std::move(content));
    update_.AddedFiles.push_back(path);
  }
  // The path is listed even if the channel has no such file. What the archive carries is left
  // alone, so a step must not remove a file it has written itself.
  void Remove(const std::string& path) {
    files_.erase(path);
    update_.RemovedFiles.push_back(path);
  }
  // A library replaced by its next version: the archive carries the new
  // file under the modified files, and the old one is listed as removed.
  void Bump(const std::string& folder, const std::string& library) {
    // Takes the first jar whose name is the library and a version, and does nothing when there is
    // none.
    for (const auto& [path, entry] : files_) {
      const std::string prefix = folder + library + "-";
      if (!path.starts_with(prefix) || !path.ends_with(".jar")) continue;
      const std::string version = path.substr(prefix.size(), path.size() - prefix.size() - 4);
      // For lib-core the prefix also fits "lib/lib-core-extras-1.2.3.jar", but what follows it
      // then starts with "e" and not with a digit, so that jar is passed over.
      if (version.empty() || !std::isdigit(static_cast<unsigned char>(version[0]))) continue;
      const size_t dot = version.rfind('.');
      // Raises the last number and keeps the rest, so 2.7.9 becomes 2.7.10. Without a dot, rfind
      // gives npos, npos + 1 wraps to 0, and the whole version is taken as the number.
      const std::string next = version.substr(0, dot + 1) + std::to_string(std::stoi(version.substr(dot + 1)) + 1);
      // Copied before the removal below destroys the entry, with a few bytes added so that the new
      // jar differs from the old one.
      std::string content = entry.Content + "bump";
      // Copied: removing erases the map entry `path` refers to.
      const std::string old = path;
      Remove(old);
      Modify(prefix + next + ".jar", std::move(content));
      // The loop cannot go on from here, because the entry its iterator stands on has been erased.
      return;
    }
  }
  // Writes the archive below folder/relative and gives the catalog entry.
  std::optional<std::string> Publish(const std::string& folder, const std::string& relative, CatalogUpdate update) {
    // The lists gathered by the step replace whatever the caller's entry held; the level, number,
    // channel and platform come from the caller.
    update.ModifiedFiles = update_.ModifiedFiles;
    update.AddedFiles = update_.AddedFiles;
    update.RemovedFiles = update_.RemovedFiles;
    const std::string name = UpdateArchiveName(update);
    update.Archive = relative + "/" + name;
    // The archive's top folder is its file name without the last four characters.
    Layout archive(name.substr(0, name.size() - 4));
    // The files go in whole, in path order, as the map is sorted. Reading Mode without a check
    // holds because put sets it on every entry it stores.
    for (const auto& [path, entry] : carried_) archive.File("basalt.home/" + path, entry.Content, *entry.Mode);
    if (auto err = WriteZip(folder + "/" + update.Archive, archive.Entries(), entryTime)) return err;
    // Reached only after the archive is written, so after a failure Published still returns an
    // empty entry.
    published_ = std::move(update);
    return std::nullopt;
  }
  const CatalogUpdate& Published() const { return published_; }

 private:
  // A file that exists keeps its permissions, so bin/server.sh stays executable after an update; a
  // new one gets 0644. The entry is copied into the channel's files first and moved into the
  // archive's set second, and that order matters because the move empties it.
  void put(const std::string& path, std::string content) {
    const auto old = files_.find(path);
    ZipEntry entry{path, std::move(content), old == files_.end() ? 0644u : old->second.Mode.value_or(0644u)};
    files_[path] = entry;
    carried_[path] = std::move(entry);
  }
  std::map<std::string, ZipEntry>& files_;
  // The files that go into this update's archive, under the same paths as in files_.
  std::map<std::string, ZipEntry> carried_;
  // Collects the three file lists while the step runs; its other fields are not used.
  CatalogUpdate update_;
  CatalogUpdate published_;
};

// The text with its first line that contains `needle` replaced by `line`;
// without such a line, `fallback` is added at the end.
std::string withLine(const std::string& text, const std::string& needle, const std::string& line,
                     const std::string& fallback) {
  // Goes line by line and matches the needle anywhere in a line. The whole line goes, apart from
  // its leading spaces and its newline: "  port = 8080" becomes "  port = 9443".
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const size_t stop = end == std::string::npos ? text.size() : end;
    if (std::string_view(text).substr(start, stop - start).find(needle) != std::string_view::npos) {
      const size_t indent = text.find_first_not_of(' ', start);
      return text.substr(0, start) + text.substr(start, indent - start) + line + text.substr(stop);
    }
    start = stop + 1;
  }
  return text + fallback;
}

using Step = void (*)(Draft&, const std::string& pattern);

// Lines an administrator also edits (ports, pool sizes, host names), files
// added and removed, a library and the web application replaced.
const std::pair<const char*, Step> demoSteps[] = {
    {"stable",
     [](Draft& d, const std::string&) {
       const std::string toml = "repository/conf/deployment.toml";
       // Sets the first port found in any section, then adds a new table at the end whether or not
       // a port was found.
       d.Modify(toml, withLine(d.Content(toml), "port = ", "port = 9443", "\n[http]\nport = 9443\n") +
                          "\n[http_headers]\nx_frame_options = \"DENY\"\n");
       const std::string script = "bin/server.sh";
       // With an empty fallback the script stays as it is if the line is missing.
       d.Modify(script, withLine(d.Content(script), "JAVA_OPTS=\"$JAVA_OPTS",
                                 "JAVA_OPTS=\"$JAVA_OPTS -Xms512m -Xmx2048m -XX:+UseG1GC\"", ""));
       d.Add("repository/conf/security/password-policy.toml",
             "# Password policy.\n\n[password_policy]\nmin_length = 12\nrequire_digit = true\n");
     }},
    {"stable",
     [](Draft& d, const std::string&) {
       d.Bump("lib/", "lib-core");
       const std::string log4j = "repository/conf/log4j2.properties";
       // Replaces the first level setting of any section, key included: "cache.level = DEBUG"
       // turns into "logging.level = WARN".
       d.Modify(log4j, withLine(d.Content(log4j), ".level = ", "logging.level = WARN", "\nlogging.level = WARN\n"));
       for (const char* dialect : {"dbscripts/db2.sql", "dbscripts/identity/db2.sql", "dbscripts/store/db2.sql"}) {
         // The check keeps a file that is not there out of the list of removed files, since Remove
         // itself does not look.
         if (d.Has(dialect)) d.Remove(dialect);
       }
       d.Add("dbscripts/migration/h2.sql",
             "-- Moves the tables to the new layout.\nALTER TABLE REG_LOG ADD REG_ORIGIN VARCHAR(255);\n");
     }},
    {"stable",
     [](Draft& d, const std::string& pattern) {
       const std::string war = "repository/deployment/server/webapps/console.war";
       d.Modify(war, d.Content(war) + pattern + " console, second release");
       const std::string toml = "repository/conf/deployment.toml";
       d.Modify(toml, withLine(d.Content(toml), "max_connections = ", "max_connections = 400",
                               "\n[datasource_pool]\nmax_connections = 400\n"));
     }},
    {"beta",
     [](Draft& d, const std::string&) {
       // This channel has its own copy of the product, so the port and headers set on the stable
       // channel are not in this file.
       const std::string toml = "repository/conf/deployment.toml";
       d.Modify(toml, withLine(d.Content(toml), "hostname = ", "hostname = \"store.example.com\"",
                               "\n[server]\nhostname = \"store.example.com\"\n"));
       d.Bump("lib/", "lib-core");
       d.Add("repository/conf/etc/feature-flags.yaml", "# Features tried on the beta channel.\nnew_console: true\n");
     }},
    {"beta",
     [](Draft& d, const std::string& pattern) {
       // Removed without a check, so the path has to match the one addConfiguration lays out.
       d.Remove("repository/conf/etc/jmx.xml");
       const std::string war = "repository/deployment/server/webapps/console.war";
       d.Modify(war, d.Content(war) + pattern + " console, beta release");
       const std::string yaml = "conf/logging.yaml";
       d.Modify(yaml, d.Content(yaml) + "\naudit:\n  enabled: true\n");
     }},
};

// Publishes the demo's updates of the product: each channel starts from the
// distribution and carries its own updates forward; the levels rise across
// both channels.
std::optional<std::string> publishDemoUpdates(const std::string& folder, const std::string& pattern,
                                              const std::string& kernelVersion, const Layout& layout,
                                              std::vector<CatalogUpdate>& out) {
  std::map<std::string, std::map<std::string, ZipEntry>> channels;
  const std::string root = pattern + "/";
  std::map<std::string, ZipEntry> pristine;
  for (const auto& e : layout.Entries()) {
    // Paths are kept relative to the product's folder: "store-server-5.1.0/bin/server.sh" becomes
    // "bin/server.sh". Folder entries are left out, as the Layout of an update's archive makes its
    // own.
    if (!e.Name.ends_with("/")) pristine[e.Name.substr(root.size())] = e;
  }
  const std::string relative = "updates/" + pattern;
  // The parent comes first because mkdir makes one level at a time. A folder that already exists
  // is accepted, so the product can be added again.
  for (const std::string& path : {folder + "/updates", fmt::format("{}/{}", folder, relative)}) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      return fmt::format("cannot make {}: {}", path, std::strerror(errno));
    }
  }
  out.clear();
  int number = 0;
  for (const auto& [channel, step] : demoSteps) {
    // Copies the pristine files the first time a channel appears; on later steps the channel's
    // existing copy, with its earlier updates applied, comes back unchanged.
    auto [files, fresh] = channels.try_emplace(channel, pristine);
    Draft draft(files->second);
    step(draft, pattern);
    // The counter runs across both channels, so the three stable updates are 0001 to 0003 and the
    // beta ones 0004 and 0005, each level a week after the one before.
    CatalogUpdate update{.Level = firstLevel + number * levelStep,
                         .Number = fmt::format("{:04}", number + 1),
                         .Channel = channel,
                         .PlatformName = platformName,
                         .PlatformVersion = kernelVersion};
    // Stops at the first failure. Archives already written stay on disk, but the caller then
    // returns without storing the catalog.
    if (auto err = draft.Publish(folder, relative, update)) return err;
    out.push_back(draft.Published());
    ++number;
  }
  return std::nullopt;
}

std::optional<std::string> MakeDemoDistribution(const std::string& zipPath, const std::string& pattern, uint64_t seed) {
  if (!validPattern(pattern)) return "a product pattern is <name>-<version>, such as store-server-5.1.0";
  return WriteZip(zipPath, distribution(pattern, seed).Entries(), entryTime);
}

// Adding a product whose name and version are already in the catalog replaces that entry, its
// updates included.
std::optional<std::string> AddDemoProduct(const std::string& folder, const std::string& pattern, uint64_t seed,
                                          const std::string& kernelVersion) {
  ServiceData data;
  // The catalog is read before anything is written, so one that cannot be loaded leaves the folder
  // untouched.
  if (auto err = LoadData(folder, data)) return err;
  const std::string products = folder + "/products";
  if (::mkdir(products.c_str(), 0755) != 0 && errno != EEXIST) {
    return fmt::format("cannot make {}: {}", products, std::strerror(errno));
  }
  if (!validPattern(pattern)) return "a product pattern is <name>-<version>, such as store-server-5.1.0";
  const std::string relative = "products/" + pattern + ".zip";
  // Kept for both uses: the zip is written from it, and the updates start from the same files.
  const Layout layout = distribution(pattern, seed);
  if (auto err = WriteZip(folder + "/" + relative, layout.Entries(), entryTime)) return err;
  const size_t dash = pattern.rfind('-');
  CatalogProduct entry{pattern.substr(0, dash), pattern.substr(dash + 1), kernelVersion, true, relative};
  if (auto err = publishDemoUpdates(folder, pattern, kernelVersion, layout, entry.Updates)) return err;
  entry.SecurityMessage = "Updates of lib-core close a security issue: apply them soon.";
  bool replaced = false;
  for (auto& p : data.Products) {
    // Both name and version must match, so another version of the same product keeps its own
    // entry. A replaced entry keeps its place in the list.
    if (p.Name == entry.Name && p.Version == entry.Version) {
      p = entry;
      replaced = true;
    }
  }
  if (!replaced) data.Products.push_back(entry);
  // Stored last, once the distribution and all update archives exist; an earlier error leaves the
  // stored catalog as it was.
  return WriteData(data);
}

}  // namespace updatesvc
