// TestCA: two openssl runs (CA, then a server certificate signed by it) into
// a directory that lives as long as the process.
#include "support/test_ca.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/process.h"
#include "support/temp_dir.h"

namespace tovan::testing {
namespace {

// Prepends the program name and runs openssl with stdout and stderr merged, so the message printed
// on failure carries openssl's own complaint. That message names args[0], the openssl subcommand,
// so the list must not be empty.
void runOpenssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = runProcess(argv, ProcessOptions{.output = ProcessOutput::Combined});
  if (r.error) {
    std::fprintf(stderr, "test CA: openssl %s failed: %s\n%s\n", args[0].c_str(), r.error.message().c_str(),
                 r.out.c_str());
    std::abort();
  }
}

}  // namespace

const TestCA& TestCA::get() {
  static TestCA ca;
  static std::once_flag once;
  // Threads that arrive during the first call wait here until both runs are done, so no caller
  // sees paths to files that are still being written.
  std::call_once(once, [] {
    static TempDir dir;  // kept for the whole process; removed at exit
    ca.caFile_ = dir.file("ca.pem");
    ca.certFile_ = dir.file("server.pem");
    ca.keyFile_ = dir.file("server.key");
    const std::string caKey = dir.file("ca.key");
    // The self-signed CA has to come first: the next run reads both its certificate and its key to
    // sign with.
    runOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", caKey, "-out", ca.caFile_, "-days", "7", "-subj", "/CN=tovan test CA",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"});
    // Clients match the host against subjectAltName, so it lists the name and the loopback
    // address.
    runOpenssl({"req", "-x509", "-CA", ca.caFile_, "-CAkey", caKey, "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca.keyFile_, "-out", ca.certFile_, "-days",
                "7", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-addext",
                "basicConstraints=critical,CA:FALSE", "-addext", "extendedKeyUsage=serverAuth"});
  });
  return ca;
}

}  // namespace tovan::testing
