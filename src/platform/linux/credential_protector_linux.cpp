// The credential protector of the Linux desktop: the key in the Secret Service where one
// answers, in the key file of the data folder where none does.
#include "platform/credential_protector.hpp"
#include "platform/linux/credential_key_file.hpp"
#include "platform/linux/secret_service_key.hpp"

namespace tovik::platform {

std::unique_ptr<CredentialProtector> make_credential_protector(const CredentialProtectorOptions& options) {
  SecretServiceOptions keyring{options.application_id, options.key_label, options.timeout_ms};
  return std::make_unique<CredentialProtector>(make_secret_service_key_store(std::move(keyring)),
                                               make_key_file_store(options.data_folder));
}

std::unique_ptr<CredentialProtector> make_key_file_protector(const std::filesystem::path& data_folder) {
  return std::make_unique<CredentialProtector>(nullptr, make_key_file_store(data_folder));
}

}  // namespace tovik::platform
