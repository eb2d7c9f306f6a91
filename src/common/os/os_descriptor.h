// Descriptor hygiene of the OS layer: the engine takes descriptor 0 to mean "no socket" and
// "no driver", so no descriptor handed upwards is ever 0.
#pragma once

// Returns fd unchanged unless it is 0; then a duplicate at 3 or above (close-on-exec) replaces
// it and 0 is closed. A negative fd, or a failed duplicate (-1, 0 closed), is returned as -1.
int QkOsDescriptorLift(int fd);
