// TestCA: a certificate authority made for this test process, with a server
// certificate for "localhost" and 127.0.0.1 signed by it. Built once per
// process with the openssl command-line tool. Tests trust it by pointing
// SSL_CERT_FILE at caFile() (in-process clients and child processes alike).
#pragma once

#include <string>

namespace tovan::testing {

class TestCA {
 public:
  // The process-wide instance; generated on first use. Aborts the test
  // program with a message if openssl fails.
  static const TestCA& get();

  const std::string& caFile() const { return caFile_; }      // CA certificate (PEM)
  const std::string& certFile() const { return certFile_; }  // server certificate (PEM)
  const std::string& keyFile() const { return keyFile_; }    // server private key (PEM)

 private:
  TestCA() = default;
  std::string caFile_;
  std::string certFile_;
  std::string keyFile_;
};

}  // namespace tovan::testing
