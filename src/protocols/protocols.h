// Registration of the protocol descriptors (NMEA, and the others as they are built) in the
// comm manager's factory, done once at engine create before the comm manager reads its
// configuration.
#pragma once

// Registers every protocol descriptor. 0, or the first registration error.
int QkProtocolsRegister();
