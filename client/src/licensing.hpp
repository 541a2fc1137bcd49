// The client's part of RDP licensing for a server that asks for a licence (MS-RDPELE): the
// answer to a Server License Request is a Client New License Request whose premaster secret is
// encrypted with the RSA key of the server's proprietary certificate. A server that goes on to
// a platform challenge is not served (the client holds no licence).
#pragma once

#include <string>

#include "common/base/bytes.hpp"
#include "common/base/result.hpp"

namespace kx_rdp::licensing {

// The body of the Client New License Request for the body of a Server License Request.
base::Result<base::Bytes> new_license_request(base::ByteView license_request_body,
                                              const std::string& user_name,
                                              const std::string& machine_name);

}  // namespace kx_rdp::licensing
