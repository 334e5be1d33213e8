// The services a module reaches outside this process, looked at when the
// module gives the store nothing, to tell why: pcscd, through which a card
// module (OpenSC) reaches the readers, and the server of a p11-kit remote
// module. Nothing here calls a module.
#pragma once

#include <string>

namespace platform {

struct Store;

// Where pcsc-lite's clients reach pcscd: PCSCLITE_CSOCK_NAME, or
// /run/pcscd/pcscd.comm.
std::string pcscd_socket();
// Whether something answers on that socket.
bool pcscd_answers();

// Whether a p11-kit remote address ("unix:path=/run/user/1000/p11-kit/pkcs11")
// answers: false only for a unix socket that nothing listens on; an address
// of another form (a command to run) is taken as answering.
bool remote_address_answers(const std::string& address);

// Fills the store's and its modules' facts about these services, for the
// modules that gave no token: pcscd for OpenSC without a slot (a reader is
// a slot), each remote module's address and whether it answers.
void look_at_services(Store& store);

}  // namespace platform
