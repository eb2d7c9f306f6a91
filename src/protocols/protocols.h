// The protocol descriptors of the comm manager's factory ("NMEA", "FILE", "SUPL"): the comm
// manager lives below the protocols, so the engine registers them when it is created.
#pragma once

// Registers every protocol descriptor with the comm manager's factory. 0, or the first
// registration's error.
int QkProtocolsRegister();
