/*
 * Checks the identity labels from the bottom up: first the path parser, then the parsers of each
 * runtime's state given as text, then the readers on real files in a temporary folder, and last
 * the cache over those readers. The parser tests are tables whose rows carry a name that a failure
 * prints. The cache tests pass in made-up times instead of sleeping, so retries, reports and
 * sweeps depend only on the times given and on what lies on disk at each lookup. The order of
 * writes and lookups within such a test is therefore part of what it tests.
 */
#include "internal/metrics/identity/identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/metrics/identity/path.h"
#include "internal/metrics/identity/state.h"

namespace identity {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The three IDs are 64 lower-case hex digits long (63 + 1 and 62 + 2 for the last two), the form
// the parser accepts; they differ so that a test can tell which container was picked.
const std::string kId(64, 'a');
const std::string kId2 = std::string(63, 'b') + "0";
const std::string kId3 = std::string(62, 'c') + "12";
// A pod UID as the systemd driver writes it into a slice name, and as it is.
constexpr std::string_view kSlicedUid = "6f1c2e3a_1b2c_4d5e_8f90_123456789abc";
constexpr std::string_view kUid = "6f1c2e3a-1b2c-4d5e-8f90-123456789abc";

// The path of the test pod's slice under the systemd driver, with below appended as it is: it must
// be empty or start with '/', as in "/cri-containerd-<id>.scope".
std::string Burstable(std::string_view below = "") {
  return "/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" + std::string(kSlicedUid) + ".slice" +
         std::string(below);
}

TEST(ParseCgroupPath, Table) {
  const std::string pod = Burstable();
  const std::string podUnit = "kubepods-burstable-pod" + std::string(kSlicedUid) + ".slice";
  // The rows fill these fields by position, so the order matters. An empty string or Runtime::None
  // means that the parser must find nothing there.
  struct Case {
    std::string name, path, unit, containerId;
    Runtime runtime;
    std::string podUid;
  };
  const std::vector<Case> cases = {
      {"root", "/", "", "", Runtime::None, ""},
      {"service", "/system.slice/nginx.service", "nginx.service", "", Runtime::None, ""},
      {"escaped instance", "/system.slice/system-getty.slice/getty@tty1.service", "getty@tty1.service", "",
       Runtime::None, ""},
      {"below a unit", "/user.slice/user-1000.slice/user@1000.service/app.slice/app-x.scope/sub", "app-x.scope", "",
       Runtime::None, ""},
      {"every unit type", "/a.socket/b.mount/c.swap", "c.swap", "", Runtime::None, ""},
      {"a bare suffix is no unit", "/system.slice/.service", "system.slice", "", Runtime::None, ""},
      {"no unit", "/libpod_parent/conmon", "", "", Runtime::None, ""},
      {"systemd pod", pod, podUnit, "", Runtime::None, std::string(kUid)},
      {"systemd containerd", Burstable("/cri-containerd-" + kId + ".scope"), "cri-containerd-" + kId + ".scope", kId,
       Runtime::Containerd, std::string(kUid)},
      {"below the container", Burstable("/cri-containerd-" + kId + ".scope/init"),
       "cri-containerd-" + kId + ".scope", kId, Runtime::Containerd, std::string(kUid)},
      {"guaranteed systemd crio", "/kubepods.slice/kubepods-pod" + std::string(kSlicedUid) + ".slice/crio-" + kId +
       ".scope", "crio-" + kId + ".scope", kId, Runtime::Crio, std::string(kUid)},
      {"crio monitor", Burstable("/crio-conmon-" + kId + ".scope"), "crio-conmon-" + kId + ".scope", "",
       Runtime::None, std::string(kUid)},
      {"static pod hash", "/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod0123abcd.slice",
       "kubepods-besteffort-pod0123abcd.slice", "", Runtime::None, "0123abcd"},
      {"a slice not the kubelet's", "/user.slice/user-pod1.slice", "user-pod1.slice", "", Runtime::None, ""},
      {"cgroupfs pod", "/kubepods/burstable/pod" + std::string(kUid), "", "", Runtime::None, std::string(kUid)},
      {"cgroupfs crio", "/kubepods/burstable/pod" + std::string(kUid) + "/crio-" + kId, "", kId, Runtime::Crio,
       std::string(kUid)},
      {"cgroupfs crio monitor", "/kubepods/burstable/pod" + std::string(kUid) + "/crio-conmon-" + kId, "", "",
       Runtime::None, std::string(kUid)},
      {"cgroupfs containerd", "/kubepods/besteffort/pod" + std::string(kUid) + "/" + kId, "", kId,
       Runtime::Containerd, std::string(kUid)},
      {"cgroupfs guaranteed", "/kubepods/pod" + std::string(kUid) + "/" + kId, "", kId, Runtime::Containerd,
       std::string(kUid)},
      {"cgroupfs qos folder", "/kubepods/burstable", "", "", Runtime::None, ""},
      {"pod folder elsewhere", "/other/pod" + std::string(kUid) + "/" + kId, "", "", Runtime::None, ""},
      {"underscore in a cgroupfs uid", "/kubepods/pod" + std::string(kSlicedUid), "", "", Runtime::None, ""},
      {"an ID below the container", "/kubepods/pod" + std::string(kUid) + "/" + kId + "/" + kId2, "", kId,
       Runtime::Containerd, std::string(kUid)},
      {"podman cgroupfs", "/libpod_parent/libpod-" + kId, "", kId, Runtime::Podman, ""},
      {"podman systemd", "/machine.slice/libpod-" + kId + ".scope/container", "libpod-" + kId + ".scope", kId,
       Runtime::Podman, ""},
      {"podman monitor", "/machine.slice/libpod-conmon-" + kId + ".scope", "libpod-conmon-" + kId + ".scope", "",
       Runtime::None, ""},
      {"docker", "/system.slice/docker-" + kId + ".scope", "docker-" + kId + ".scope", kId, Runtime::Docker, ""},
      {"the outer container", "/system.slice/docker-" + kId + ".scope/libpod-" + kId2, "docker-" + kId + ".scope",
       kId, Runtime::Docker, ""},
      {"short ID", "/system.slice/docker-abc.scope", "docker-abc.scope", "", Runtime::None, ""},
      {"upper-case ID", "/libpod_parent/libpod-" + std::string(64, 'A'), "", "", Runtime::None, ""},
      {"ID with a path in it", "/libpod_parent/libpod-" + std::string(61, 'a') + "..a", "", "", Runtime::None, ""},
  };
  for (const Case& c : cases) {
    PathIdentity got = ParseCgroupPath(c.path);
    EXPECT_EQ(got.unit, c.unit) << c.name;
    EXPECT_EQ(got.container_id, c.containerId) << c.name;
    EXPECT_EQ(got.runtime, c.runtime) << c.name;
    EXPECT_EQ(got.pod_uid, c.podUid) << c.name;
  }
}

// Takes the members of the annotations object without its braces: "a":"b" ends the file as
// "annotations":{"a":"b"}}. The text is pasted in unchecked, so a row can also pass in bytes or
// values that the parser must refuse. The members before it are there for the parser to pass over.
std::string BundleConfig(std::string_view annotations) {
  return R"({"ociVersion":"1.1.0","process":{"args":["/pause"]},"annotations":{)" + std::string(annotations) + "}}";
}

// The reading is taken while the table is being built, so a row that reads files sees the disk as
// it was at that moment; later writes need a new table.
struct StateCase {
  std::string name;
  StateReading got;
  ContainerState want;
  bool complete;
  std::string err;
};

// Compares the whole error text, with an empty one standing for no error, so a change of wording
// shows up here. The missing flag is not compared; tests that depend on it check it on their own.
void ExpectStates(const std::vector<StateCase>& cases) {
  for (const StateCase& c : cases) {
    EXPECT_EQ(c.got.state.namespace_name, c.want.namespace_name) << c.name;
    EXPECT_EQ(c.got.state.pod, c.want.pod) << c.name;
    EXPECT_EQ(c.got.state.container, c.want.container) << c.name;
    EXPECT_EQ(c.got.state.image, c.want.image) << c.name;
    EXPECT_EQ(c.got.state.sandbox, c.want.sandbox) << c.name;
    EXPECT_EQ(c.got.complete, c.complete) << c.name;
    EXPECT_EQ(c.got.err.message(), c.err) << c.name;
  }
}

// A complete set of container annotations, also written to disk by the tests further down, which
// expect shop, cart-7d9f, cart and the image from it.
constexpr std::string_view kContainerdContainer =
    R"("io.kubernetes.cri.container-type":"container","io.kubernetes.cri.sandbox-namespace":"shop",)"
    R"("io.kubernetes.cri.sandbox-name":"cart-7d9f","io.kubernetes.cri.container-name":"cart",)"
    R"("io.kubernetes.cri.image-name":"registry.example/cart:1.4")";

// Two kinds of failure are kept apart. A single bad value empties its own label and the reading
// still counts as complete, so the cache will not read it again. A file that cannot be parsed
// gives nothing and is incomplete, so the cache retries it. The deeply nested row must come back
// as an ordinary error too, despite its 100000 levels.
TEST(ParseState, Containerd) {
  // One byte over the limit: 1025 where 1024 are allowed. The row for the longest value cuts one
  // byte off and must be kept whole.
  const std::string longName(kMaxValueLength + 1, 'x');
  ExpectStates({
      {"container", ParseContainerdConfig(BundleConfig(kContainerdContainer)), {"shop", "cart-7d9f", "cart",
       "registry.example/cart:1.4", false}, true, ""},
      {"sandbox on newer containerd", ParseContainerdConfig(BundleConfig(
           R"("io.kubernetes.cri.container-type":"sandbox","io.kubernetes.cri.sandbox-namespace":"shop",)"
           R"("io.kubernetes.cri.sandbox-name":"cart-7d9f","io.kubernetes.cri.podsandbox.image-name":"pause:3.10")")),
       {"shop", "cart-7d9f", "", "", true}, true, ""},
      {"no annotations", ParseContainerdConfig(R"({"ociVersion":"1.1.0"})"), {}, true, ""},
      {"value too long", ParseContainerdConfig(BundleConfig(R"("io.kubernetes.cri.sandbox-name":")" + longName +
                                                  R"(","io.kubernetes.cri.container-name":"cart")")),
       {"", "", "cart", "", false}, true, "left empty: io.kubernetes.cri.sandbox-name is longer than 1024 bytes"},
      {"longest value", ParseContainerdConfig(BundleConfig(R"("io.kubernetes.cri.container-name":")" +
                                                 longName.substr(1) + "\"")),
       {"", "", longName.substr(1), "", false}, true, ""},
      {"not a string", ParseContainerdConfig(BundleConfig(
           R"("io.kubernetes.cri.container-name":["c"],"io.kubernetes.cri.image-name":7)")),
       {}, true, "left empty: io.kubernetes.cri.container-name is not a string; "
                 "io.kubernetes.cri.image-name is not a string"},
      // JSON text is UTF-8: the parser refuses the file whole.
      {"not UTF-8", ParseContainerdConfig(BundleConfig("\"io.kubernetes.cri.container-name\":\"c\xff\"")), {}, false,
       "not a JSON runtime config"},
      {"escapes kept as text", ParseContainerdConfig(BundleConfig(R"("io.kubernetes.cri.container-name":"a\"b\\c\nd")")),
       {"", "", "a\"b\\c\nd", "", false}, true, ""},
      {"truncated", ParseContainerdConfig(BundleConfig(kContainerdContainer).substr(0, 80)), {}, false,
       "not a JSON runtime config"},
      {"annotations not an object", ParseContainerdConfig(R"({"annotations":[]})"), {}, false,
       "not a JSON runtime config"},
      {"empty", ParseContainerdConfig(""), {}, false, "not a JSON runtime config"},
      {"deep nesting", ParseContainerdConfig(std::string(100000, '[') + std::string(100000, ']')), {}, false,
       "not a JSON runtime config"},
  });
}

// The runtime's Labels annotation is JSON inside JSON: a string whose text is an object.
// Namespace, pod and container name come from that inner object, the image from an annotation of
// its own, so broken labels still leave the image "i". The longer ContainerName beside them is not
// used, and a sandbox's ImageName is dropped.
TEST(ParseState, Crio) {
  constexpr std::string_view kLabels =
      R"("io.kubernetes.cri-o.Labels":"{\"io.kubernetes.container.name\":\"cart\",)"
      R"(\"io.kubernetes.pod.name\":\"cart-7d9f\",\"io.kubernetes.pod.namespace\":\"shop\"}")";
  ExpectStates({
      {"container", ParseCrioConfig(BundleConfig(std::string(kLabels) +
           R"(,"io.kubernetes.cri-o.ContainerType":"container","io.kubernetes.cri-o.ImageName":"registry.example/cart:1.4",)"
           R"("io.kubernetes.cri-o.ContainerName":"k8s_cart_cart-7d9f_shop_6f1c_0")")),
       {"shop", "cart-7d9f", "cart", "registry.example/cart:1.4", false}, true, ""},
      {"sandbox", ParseCrioConfig(BundleConfig(
           R"("io.kubernetes.cri-o.Labels":"{\"io.kubernetes.pod.name\":\"cart-7d9f\",\"io.kubernetes.pod.namespace\":\"shop\"}",)"
           R"("io.kubernetes.cri-o.ContainerType":"sandbox","io.kubernetes.cri-o.ImageName":"registry.k8s.io/pause:3.10")")),
       {"shop", "cart-7d9f", "", "", true}, true, ""},
      {"labels not JSON", ParseCrioConfig(BundleConfig(R"("io.kubernetes.cri-o.Labels":"{","io.kubernetes.cri-o.ImageName":"i")")),
       {"", "", "", "i", false}, true, "left empty: io.kubernetes.cri-o.Labels is not a JSON object's text"},
      {"labels not a string", ParseCrioConfig(BundleConfig(R"("io.kubernetes.cri-o.Labels":{})")), {}, true,
       "left empty: io.kubernetes.cri-o.Labels is not a JSON object's text"},
      {"malformed", ParseCrioConfig("{\"annotations\":{"), {}, false, "not a JSON runtime config"},
  });
}

// One file lists the containers, so the parser has to pick by ID: kId stands second, behind
// another container. Its image is the image-name within the metadata text, not the bare "aae4"
// next to it. Without metadata the name still comes from names and the image stays empty.
TEST(ParseState, Podman) {
  const std::string containers =
      R"([{"id":")" + kId2 + R"(","names":["other"]},)"
      R"({"id":")" + kId + R"(","names":["web"],"image":"aae4",)"
      R"("metadata":"{\"image-name\":\"localhost/web:1\",\"image-id\":\"aae4\",\"name\":\"web\",\"created-at\":1}"},)"
      R"({"id":")" + kId3 + R"(","names":["bare"]}])";
  ExpectStates({
      {"container", ParsePodmanContainers(containers, kId), {"", "", "web", "localhost/web:1", false}, true, ""},
      {"no metadata", ParsePodmanContainers(containers, kId3), {"", "", "bare", "", false}, true, ""},
      {"not recorded yet", ParsePodmanContainers(containers, std::string(64, 'd')), {}, false,
       "no container " + std::string(64, 'd')},
      {"not a list", ParsePodmanContainers("{}", kId), {}, false, "not a JSON list of containers"},
  });
  // A well-formed list without the ID counts as missing, not as broken, so the cache holds the
  // problem back until the retry window has passed.
  EXPECT_TRUE(ParsePodmanContainers("[]", kId).missing);
}

// A folder is namespace, pod and UID joined by underscores. Once the UID and the underscore before
// it are taken off the end, the rest must split at exactly one underscore into two parts that are
// not empty; "a_b_c" could be split in two ways and gives nothing.
TEST(ParsePodLogsFolder, Table) {
  struct Case {
    std::string folder;
    std::string namespace_name, pod;
  };
  const std::vector<Case> cases = {
      {"shop_cart-7d9f_" + std::string(kUid), "shop", "cart-7d9f"},
      {"shop_cart-7d9f_" + std::string(kUid) + "x", "", ""},
      {"shop_cart-7d9f" + std::string(kUid), "", ""},
      {"_cart_" + std::string(kUid), "", ""},
      {"shop__" + std::string(kUid), "", ""},
      {"a_b_c_" + std::string(kUid), "", ""},
      {std::string(kUid), "", ""},
      {"_" + std::string(kUid), "", ""},
  };
  for (const Case& c : cases) {
    PodName got = ParsePodLogsFolder(c.folder, kUid);
    EXPECT_EQ(got.namespace_name, c.namespace_name) << c.folder;
    EXPECT_EQ(got.pod, c.pod) << c.folder;
  }
  // With an empty UID the ending to take off would be just "_", which would leave "a_b" and name a
  // pod b; an empty UID must match no folder.
  EXPECT_EQ(ParsePodLogsFolder("a_b_", "").pod, "");
}

// A node's state folders in a temporary folder, removed with the fixture.
class Node : public ::testing::Test {
 protected:
  // mkdtemp writes the final name over the X's in place, so it needs a buffer of our own. Only the
  // paths are set here; the folders below root_ are left for each test to create, because a
  // runtime folder that does not exist is read differently from one that lacks a container.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "identity_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    paths_.containerd = root_ / "containerd";
    paths_.crio = root_ / "crio";
    paths_.pod_logs = root_ / "pods";
    paths_.podman = root_ / "podman";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Replaces any earlier content and creates the folders above the file, the runtime's own folder
  // among them. The stream is a temporary, closed at the end of the statement, so the next read
  // sees the full content. Binary mode keeps bytes such as \xff as they are.
  void Write(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  // The layout of containerd's folder; the CRI-O file lies one level deeper, in userdata, so the
  // tests spell that path out.
  fs::path Bundle(const std::string& id) { return fs::path(paths_.containerd) / id / "config.json"; }

  fs::path root_;
  StatePaths paths_;
};

TEST_F(Node, ReadsEachRuntimesFiles) {
  // No folder at all: nothing to report, and nothing found.
  ExpectStates({{"no folder", ReadContainerState(paths_, Runtime::Containerd, kId), {}, false, ""}});

  // From here on the containerd folder exists, so a container without a bundle is an error that
  // names its file, no longer the silent result of the row above.
  Write(Bundle(kId), BundleConfig(kContainerdContainer));
  Write(fs::path(paths_.crio) / kId / "userdata/config.json",
        BundleConfig(R"("io.kubernetes.cri-o.ImageName":"registry.example/cart:1.4")"));
  Write(fs::path(paths_.podman) / "containers.json",
        R"([{"id":")" + kId + R"(","names":["web"]}])");
  fs::create_directories(fs::path(paths_.pod_logs) / ("shop_cart-7d9f_" + std::string(kUid)));
  // The namespace holds a byte that is not valid UTF-8. Only that label is left empty: the pod
  // name "cart" is still expected, with an error that names the folder.
  fs::create_directories(fs::path(paths_.pod_logs) / "sh\xffop_cart_0123");
  // The padding alone is as long as the limit, so the JSON around it takes the file over. The text
  // is otherwise valid, which leaves its size as the one reason to refuse it.
  std::string huge = BundleConfig(R"("pad":")" + std::string(kMaxStateFileSize, ' ') + "\"");
  Write(Bundle(kId2), huge);
  // Docker's row expects a complete and empty reading without an error: there is nothing to wait
  // for, so the cache does not retry such a container.
  ExpectStates({
      {"containerd", ReadContainerState(paths_, Runtime::Containerd, kId),
       {"shop", "cart-7d9f", "cart", "registry.example/cart:1.4", false}, true, ""},
      {"crio", ReadContainerState(paths_, Runtime::Crio, kId), {"", "", "", "registry.example/cart:1.4", false}, true,
       ""},
      {"podman", ReadContainerState(paths_, Runtime::Podman, kId), {"", "", "web", "", false}, true, ""},
      {"docker is not read", ReadContainerState(paths_, Runtime::Docker, kId), {}, true, ""},
      {"pod logs", ReadPodLogs(paths_.pod_logs, kUid), {"shop", "cart-7d9f", "", "", false}, true, ""},
      {"over the bound", ReadContainerState(paths_, Runtime::Containerd, kId2), {}, false,
       "read " + Bundle(kId2).string() + ": larger than 1048576 bytes"},
      {"not there yet", ReadContainerState(paths_, Runtime::Containerd, kId3), {}, false,
       "open " + Bundle(kId3).string() + ": no such file or directory"},
      {"pod logs not UTF-8", ReadPodLogs(paths_.pod_logs, "0123"), {"", "cart", "", "", false}, true,
       paths_.pod_logs + "/sh\xffop_cart_0123: left empty: namespace is not valid UTF-8"},
      {"no pod logs yet", ReadPodLogs(paths_.pod_logs, "4567"), {}, false, ""},
  });
  EXPECT_TRUE(ReadContainerState(paths_, Runtime::Containerd, kId3).missing);
  // The file is now there but cut off, as if caught halfway through a write: the error changes
  // from the failed open to the parser's, and the reading stays incomplete.
  Write(Bundle(kId3), "{\"annotations\":");
  ExpectStates({{"malformed", ReadContainerState(paths_, Runtime::Containerd, kId3), {}, false,
                 Bundle(kId3).string() + ": not a JSON runtime config"}});
}

// Lists the labels in the order of the struct, so that one comparison covers them all and prints
// them all on a failure. A label added to Labels has to be added here, or it goes unchecked.
std::vector<std::string> Values(const Labels& l) {
  return {l.unit, l.container_id, l.pod_uid, l.namespace_name, l.pod, l.container, l.image};
}

TEST_F(Node, LabelsAPodWithItsSandboxAndContainers) {
  const std::string pod = Burstable();
  const std::string sandbox = Burstable("/cri-containerd-" + kId2 + ".scope");
  const std::string container = Burstable("/cri-containerd-" + kId + ".scope");
  const std::string missing = Burstable("/cri-containerd-" + kId3 + ".scope");
  Write(Bundle(kId), BundleConfig(kContainerdContainer));
  Write(Bundle(kId2), BundleConfig(R"("io.kubernetes.cri.container-type":"sandbox","io.kubernetes.cri.sandbox-namespace":"shop",)"
                           R"("io.kubernetes.cri.sandbox-name":"cart-7d9f","io.kubernetes.cri.podsandbox.image-name":"pause")"));
  Cache cache(paths_);
  // Times are counted from the clock's zero point and handed to Find, so seconds pass by adding
  // them.
  const auto t0 = Cache::Clock::time_point{} + 1h;
  const std::string podUnit = "kubepods-burstable-pod" + std::string(kSlicedUid) + ".slice";
  const std::string uid(kUid);

  // A walk meets the pod before its containers, and no pod-logs folder
  // names it: the pod learns its name from its containers at the next scrape.
  EXPECT_EQ(Values(*cache.Find(pod, t0).labels), (std::vector<std::string>{podUnit, "", uid, "", "", "", ""}));
  // This lookup also teaches the cache the pod's name by its UID, which the lookup of the missing
  // container below relies on. The sandbox keeps its container and image labels empty although its
  // file names an image.
  EXPECT_EQ(Values(*cache.Find(sandbox, t0).labels),
            (std::vector<std::string>{"cri-containerd-" + kId2 + ".scope", kId2, uid, "shop", "cart-7d9f", "", ""}));
  EXPECT_EQ(Values(*cache.Find(container, t0).labels),
            (std::vector<std::string>{"cri-containerd-" + kId + ".scope", kId, uid, "shop", "cart-7d9f", "cart",
                                      "registry.example/cart:1.4"}));
  // A container whose state is missing still gets its pod's name.
  Cache::Lookup lookup = cache.Find(missing, t0);
  EXPECT_EQ(Values(*lookup.labels),
            (std::vector<std::string>{"cri-containerd-" + kId3 + ".scope", kId3, uid, "shop", "cart-7d9f", "", ""}));
  EXPECT_FALSE(lookup.err) << "a state not written yet is no fault within the window";
  // The pod's entry is still incomplete and 15 s is within the window, so it is resolved again,
  // and this time the name learnt from its containers is there.
  EXPECT_EQ(Values(*cache.Find(pod, t0 + 15s).labels),
            (std::vector<std::string>{podUnit, "", uid, "shop", "cart-7d9f", "", ""}));
}

TEST_F(Node, RetriesAMissAtEveryLookupForAMinuteThenEveryMinute) {
  const std::string path = "/system.slice/cri-containerd-" + kId + ".scope";
  Write(Bundle(kId2), "{}");  // the folder exists: a missing bundle is a miss
  Cache cache(paths_);
  const auto t0 = Cache::Clock::time_point{} + 1h;
  // Reads through the first cache only; the second one, late, is asked directly so that its errors
  // can be checked too.
  auto image = [&](Cache::Clock::time_point now) { return cache.Find(path, now).labels->image; };
  auto writeImage = [&](std::string_view name) {
    Write(Bundle(kId), BundleConfig(R"("io.kubernetes.cri.image-name":")" + std::string(name) + "\""));
  };

  EXPECT_EQ(image(t0), "");
  writeImage("one");
  EXPECT_EQ(image(t0 + 59s), "one") << "read again within the window";

  // A second cache starts with a miss at t0, whose error is held back. At 61 s the window is over
  // and the last try is 61 s old, so the file is tried again and the miss is now reported. That
  // try sets the next one to 121 s, which is why 90 s still finds nothing although the file has
  // been written.
  Cache late(paths_);
  fs::remove(Bundle(kId));
  EXPECT_FALSE(late.Find(path, t0).err);
  Cache::Lookup atWindowEnd = late.Find(path, t0 + 61s);
  EXPECT_EQ(atWindowEnd.err.message(), "open " + Bundle(kId).string() + ": no such file or directory");
  writeImage("two");
  EXPECT_EQ(late.Find(path, t0 + 90s).labels->image, "") << "not due before a minute after the last try";
  Cache::Lookup due = late.Find(path, t0 + 121s);
  EXPECT_EQ(due.labels->image, "two");
  EXPECT_FALSE(due.err);

  // Complete: never read again, so a value never changes.
  writeImage("three");
  EXPECT_EQ(image(t0 + 300s), "one");
  EXPECT_EQ(late.Find(path, t0 + 300s).labels->image, "two");
}

TEST_F(Node, AValueOnceSetNeverChanges) {
  // The pod-logs folder names the pod before the runtime's state exists;
  // the state, when it comes, cannot rename it.
  const std::string path = Burstable("/cri-containerd-" + kId + ".scope");
  fs::create_directories(fs::path(paths_.pod_logs) / ("shop_cart-7d9f_" + std::string(kUid)));
  fs::create_directories(paths_.containerd);
  Cache cache(paths_);
  const auto t0 = Cache::Clock::time_point{} + 1h;
  // The runtime's state is missing, so the entry stays incomplete even though the pod-logs folder
  // has already given the names; that is what makes the next lookup read the bundle.
  EXPECT_EQ(cache.Find(path, t0).labels->namespace_name, "shop");
  Write(Bundle(kId), BundleConfig(R"("io.kubernetes.cri.sandbox-namespace":"other","io.kubernetes.cri.container-name":"c")"));
  // The reference stays valid after the Lookup is gone because the cache's entry still holds the
  // labels; it would not outlast a sweep that drops the entry.
  const Labels& later = *cache.Find(path, t0 + 10s).labels;
  EXPECT_EQ(later.namespace_name, "shop");
  EXPECT_EQ(later.container, "c");
}

// The two files fail in different ways. The cut-off one stays incomplete and fails again at each
// retry; the one with 2000 bytes in a value is complete at once, but is read once for the scope
// and once for the cgroup below it. Both must end in a single report. Neither file is missing, so
// the report does not wait for the window.
TEST_F(Node, ReportsABadFileOncePerContainer) {
  Write(Bundle(kId), "{\"annotations\":{\"io.kubernetes.cri.container-name\":\"cart\"");
  Write(Bundle(kId2), BundleConfig(R"("io.kubernetes.cri.container-name":")" + std::string(2000, 'x') + "\""));
  Cache cache(paths_);
  const auto t0 = Cache::Clock::time_point{} + 1h;
  for (const std::string& id : {kId, kId2}) {
    // The container's scope, and a cgroup below it: one container.
    const std::string path = "/system.slice/cri-containerd-" + id + ".scope";
    std::vector<std::string> reported;
    // Twenty rounds of two lookups, at 0 s to 285 s, so the retries both within the window and
    // after it are covered.
    for (auto t = t0; t < t0 + 300s; t += 15s) {
      for (const std::string& cgroup : {path, path + "/sub"}) {
        if (auto err = cache.Find(cgroup, t).err) reported.push_back(err.message());
      }
    }
    EXPECT_EQ(reported.size(), 1u) << id;
  }
  // Gone, then back: reported again, as for a new container.
  cache.Sweep(t0 + 400s);
  EXPECT_TRUE(cache.Find("/system.slice/cri-containerd-" + kId + ".scope", t0 + 400s).err);
}

TEST_F(Node, ForgetsCgroupsThatWentAwayAndStaysBounded) {
  Write(Bundle(kId), BundleConfig(kContainerdContainer));
  Cache cache(paths_, 2);
  const auto t0 = Cache::Clock::time_point{} + 1h;
  const std::string a = "/system.slice/cri-containerd-" + kId + ".scope";
  std::shared_ptr<const Labels> held = cache.Find(a, t0).labels;
  cache.Find("/system.slice/b.service", t0);
  // Entries seen exactly at the sweep's start time stay: only earlier ones are dropped, and a
  // scrape looks its cgroups up with its own start time.
  cache.Sweep(t0);
  EXPECT_EQ(cache.Size(), 2u);

  // Full: a new cgroup gets its path's labels, and no state.
  std::shared_ptr<const Labels> extra = cache.Find("/system.slice/cri-containerd-" + kId + ".scope/sub", t0).labels;
  EXPECT_EQ(Values(*extra), (std::vector<std::string>{"cri-containerd-" + kId + ".scope", kId, "", "", "", "", ""}));
  EXPECT_EQ(cache.Size(), 2u);

  // Only the service is looked up in this scrape, so the sweep at the same time drops the
  // container's entry, last seen at t0.
  cache.Find("/system.slice/b.service", t0 + 15s);
  cache.Sweep(t0 + 15s);
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(held->container, "cart") << "labels held by a scrape outlive the sweep";
  // Back again: a new cgroup, its state read afresh.
  fs::remove(Bundle(kId));
  // The bundle is gone, so "cart" could only come from an entry that had survived the sweep; an
  // empty label shows that the cgroup was started anew.
  EXPECT_EQ(cache.Find(a, t0 + 30s).labels->container, "");
}

// Both threads look up the same eight cgroups, with start times one second apart: 0, 2, 4 s and 1,
// 3, 5 s and so on. As they drift, one thread's sweep can drop entries that the other has just
// used; its next lookup must then parse and read again and still give the pod's name. The capacity
// of 64 is well above the eight paths, so a full cache cannot be the cause of an empty label.
TEST_F(Node, ConcurrentScrapes) {
  Write(Bundle(kId), BundleConfig(kContainerdContainer));
  Cache cache(paths_, 64);
  auto scrape = [&](int offset) {
    for (int round = 0; round < 200; ++round) {
      const auto start = Cache::Clock::time_point{} + std::chrono::seconds(round * 2 + offset);
      for (int i = 0; i < 8; ++i) {
        const auto lookup = cache.Find(Burstable("/cri-containerd-" + kId + ".scope/" + std::to_string(i)), start);
        EXPECT_EQ(lookup.labels->pod, "cart-7d9f");
      }
      cache.Sweep(start);
    }
  };
  std::thread other(scrape, 1);
  scrape(0);
  // The thread uses the cache by reference, so it has to end before the size is read and before
  // the cache is destroyed.
  other.join();
  EXPECT_LE(cache.Size(), 8u);
}

}  // namespace
}  // namespace identity
