// A throwaway certificate authority and a server certificate it signed for
// 127.0.0.1, made at run time for HTTPS tests.
#pragma once

#include <string>

namespace support {

struct TestCertificates {
  std::string CACert;      // PEM file of the authority: what SSL_CERT_FILE names
  std::string ServerCert;  // PEM file of the server certificate
  std::string ServerKey;   // PEM file of its private key
};

// Writes the three files into the folder.
TestCertificates MakeTestCertificates(const std::string& folder);

}  // namespace support
