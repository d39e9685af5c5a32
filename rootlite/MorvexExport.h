// MORVEX_EXPORT marks the public interface of libMorvexTools: the classes,
// free functions and variables of the installed headers. The library is
// built with hidden visibility, so that everything else (its internal
// helpers, the template code it instantiates) stays inside it.
#ifndef MORVEXTOOLS_MORVEXEXPORT_H
#define MORVEXTOOLS_MORVEXEXPORT_H

#define MORVEX_EXPORT __attribute__((visibility("default")))

#endif
