// Adds the network test server's CA to the machine's ROOT store, or removes
// it again: trust_test_ca.exe add|remove CA.der. The test harness runs it
// around the network tests, before their processes start: Wine reads the
// trusted roots once per process.
#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

bool ReadDer(const wchar_t* path, std::vector<BYTE>* der) {
  FILE* file = _wfopen(path, L"rb");
  if (!file) {
    return false;
  }
  BYTE buffer[4096];
  size_t read = 0;
  while ((read = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
    der->insert(der->end(), buffer, buffer + read);
  }
  std::fclose(file);
  return !der->empty();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3 || (std::wcscmp(argv[1], L"add") != 0 &&
                    std::wcscmp(argv[1], L"remove") != 0)) {
    std::fwprintf(stderr, L"usage: trust_test_ca add|remove CA.der\n");
    return 2;
  }
  const bool add = std::wcscmp(argv[1], L"add") == 0;
  std::vector<BYTE> der;
  if (!ReadDer(argv[2], &der)) {
    std::fwprintf(stderr, L"cannot read %ls\n", argv[2]);
    return add ? 1 : 0;
  }
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (!store) {
    std::fwprintf(stderr, L"CertOpenStore failed: %lu\n", ::GetLastError());
    return 1;
  }
  int result = 0;
  if (add) {
    if (!::CertAddEncodedCertificateToStore(
            store, X509_ASN_ENCODING, der.data(),
            static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
            nullptr)) {
      std::fwprintf(stderr, L"adding the CA failed: %lu\n", ::GetLastError());
      result = 1;
    }
  } else {
    PCCERT_CONTEXT wanted = ::CertCreateCertificateContext(
        X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (wanted) {
      PCCERT_CONTEXT found = ::CertFindCertificateInStore(
          store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr);
      // Deleting frees the found context.
      if (found && !::CertDeleteCertificateFromStore(found)) {
        result = 1;
      }
      ::CertFreeCertificateContext(wanted);
    }
  }
  // Without the commit the registry copy would stay.
  ::CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  ::CertCloseStore(store, 0);
  return result;
}
