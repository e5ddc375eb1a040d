/*
 * Turns a service entry record into one text and back, so that it can travel through the
 * installer's string properties, and answers small questions about accounts, registry names and
 * states. EncodeRecord writes key=value lines and DecodeRecord rebuilds the record from them,
 * refusing a line it does not recognise. Free text passes through Escape on the way out and
 * Unescape on the way in, so its characters cannot be taken for separators. Both directions share
 * the key names, the number of parts and the order of dependent lines: a change to one needs the
 * matching change in the other.
 */
#include "setup/entry_record.h"

#include <cwchar>

namespace setup {

namespace {
// Folds only A to Z, so the result does not depend on the locale; letters outside ASCII have to
// match exactly.
wchar_t AsciiLower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool SameAscii(const std::wstring& a, const std::wstring& b) {
    // Equal lengths let the loop index both strings with one counter.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

// A text equal to the prefix counts as starting with it; a shorter one is turned away before
// substr and the comparison.
bool StartsWithAscii(const std::wstring& text, const std::wstring& prefix) {
    return text.size() >= prefix.size() && SameAscii(text.substr(0, prefix.size()), prefix);
}

// The field separator of composite values is the vertical bar, which is escaped
// inside each part (it cannot occur in a file name, but it can in a registry
// value's name).
std::wstring Escape(const std::wstring& text) {
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        switch (c) {
            case L'\\': out += L"\\\\"; break;
            case L'\n': out += L"\\n"; break;
            case L'\r': out += L"\\r"; break;
            // Written with the letter v instead of a bar after the backslash: an escaped part then
            // holds no bar at all, and one found in a composite value is a separator.
            case L'|': out += L"\\v"; break;
            // The text is later handed over as a zero-terminated string (c_str in SetProperty),
            // which would end at a raw zero character.
            case L'\0': out += L"\\0"; break;
            default: out += c;
        }
    }
    return out;
}

// Strict inverse of Escape: an unknown escape or a lone backslash at the end fails. On failure,
// out holds what was read up to that point.
bool Unescape(const std::wstring& text, std::wstring& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return false;
        switch (text[i]) {
            case L'\\': out += L'\\'; break;
            case L'n': out += L'\n'; break;
            case L'r': out += L'\r'; break;
            case L'v': out += L'|'; break;
            case L'0': out += L'\0'; break;
            default: return false;
        }
    }
    return true;
}

// Two lower-case digits for each byte, high half first: the byte 0x3f gives "3f". The digits need
// no escaping inside a composite value.
std::wstring Hex(const std::vector<unsigned char>& data) {
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring out;
    out.reserve(2 * data.size());
    for (unsigned char b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Takes lower case only, which is what Hex writes; -1 marks any other character, A to F included.
int HexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    return -1;
}

bool Unhex(const std::wstring& text, std::vector<unsigned char>& out) {
    // An odd length means half a byte is missing. Empty text is valid and gives no bytes, as for a
    // registry value without data.
    if (text.size() % 2 != 0) return false;
    out.clear();
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return true;
}

bool Number(const std::wstring& text, uint32_t& value) {
    // Ten digits are enough for the largest 32-bit value, and the limit keeps the 64-bit sum from
    // overflowing before the range check below.
    if (text.empty() || text.size() > 10) return false;
    uint64_t n = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        n = n * 10 + static_cast<uint64_t>(c - L'0');
    }
    // 4294967295 still passes and 4294967296 does not. The caller's value is written only after
    // this check.
    if (n > 0xFFFFFFFFull) return false;
    value = static_cast<uint32_t>(n);
    return true;
}

bool Flag(const std::wstring& text, bool& value) {
    if (text != L"0" && text != L"1") return false;
    value = text == L"1";
    return true;
}

// Splits an escaped composite value at its unescaped vertical bars and unescapes
// each part.
bool Parts(const std::wstring& value, size_t count, std::vector<std::wstring>& parts) {
    parts.clear();
    std::wstring current;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == L'\\' && i + 1 < value.size()) {
            current += value[i];
            current += value[++i];
        } else if (value[i] == L'|') {
            parts.push_back(current);
            current.clear();
        } else {
            current += value[i];
        }
    }
    // The last part has no bar after it, so it is added here: two bars give three parts, and an
    // empty value gives one empty part.
    parts.push_back(current);
    if (parts.size() != count) return false;
    for (std::wstring& part : parts) {
        std::wstring plain;
        if (!Unescape(part, plain)) return false;
        part = plain;
    }
    return true;
}

// Adds the value as it is: the caller escapes free text first, since a raw line break would end
// the line early.
void Line(std::wstring& out, const wchar_t* key, const std::wstring& value) {
    out += key;
    out += L'=';
    out += value;
    out += L'\n';
}

std::wstring Decimal(uint32_t value) { return std::to_wstring(value); }
}  // namespace

std::wstring EncodeRecord(const EntryRecord& r) {
    std::wstring out;
    Line(out, L"name", Escape(r.name));
    Line(out, L"exists", r.exists ? L"1" : L"0");
    Line(out, L"type", Decimal(r.serviceType));
    Line(out, L"start", Decimal(r.startType));
    Line(out, L"error", Decimal(r.errorControl));
    Line(out, L"path", Escape(r.imagePath));
    Line(out, L"group", Escape(r.loadOrderGroup));
    // One line for each element, in list order; an empty list writes no line and is decoded as
    // empty.
    for (const std::wstring& d : r.dependencies) Line(out, L"dependency", Escape(d));
    Line(out, L"account", Escape(r.account));
    Line(out, L"display", Escape(r.displayName));
    // An optional field that is not set has no line, which keeps it apart from one set to an empty
    // text: that one writes "description=" with nothing after it.
    if (r.description) Line(out, L"description", Escape(*r.description));
    if (r.delayedAutoStart) Line(out, L"delayed", *r.delayedAutoStart ? L"1" : L"0");
    if (r.failureActions) {
        const FailureActions& f = *r.failureActions;
        // Has to come before the action lines, which DecodeRecord adds to the failure settings it
        // has already read. The bars between the parts are added after escaping; with empty texts
        // and a period of 60 the line is failure=60||.
        Line(out, L"failure", Decimal(f.resetPeriod) + L"|" + Escape(f.rebootMessage) + L"|" + Escape(f.command));
        for (const FailureAction& a : f.actions) Line(out, L"action", Decimal(a.type) + L"|" + Decimal(a.delay));
    }
    if (r.failureActionsOnNonCrashFailures) Line(out, L"noncrash", *r.failureActionsOnNonCrashFailures ? L"1" : L"0");
    if (r.sidType) Line(out, L"sid", Decimal(*r.sidType));
    if (r.requiredPrivileges) {
        // A marker line without a value, so that a list that is set but empty differs from no
        // list. It also has to precede the privilege lines.
        Line(out, L"privileges", L"");
        for (const std::wstring& p : *r.requiredPrivileges) Line(out, L"privilege", Escape(p));
    }
    if (r.preshutdownTimeout) Line(out, L"preshutdown", Decimal(*r.preshutdownTimeout));
    if (!r.securityDescriptor.empty()) Line(out, L"sd", Hex(r.securityDescriptor));
    for (const RegistryItem& item : r.registry) {
        if (item.keyOnly) {
            Line(out, L"regkey", Escape(item.key));
        } else {
            // The data goes out as hex whatever the value's type, so its bytes come back
            // unchanged, with embedded zeros or an unusual length.
            Line(out, L"reg", Escape(item.key) + L"|" + Escape(item.name) + L"|" + Decimal(item.type) + L"|" +
                                  Hex(item.data));
        }
    }
    Line(out, L"state", Decimal(r.currentState));
    // The order is kept because PutBackEntry and StartEntry walk this list backwards to start the
    // services.
    for (const std::wstring& d : r.runningDependants) Line(out, L"dependant", Escape(d));
    return out;
}

bool DecodeRecord(const std::wstring& text, EntryRecord& r) {
    // Clears what the caller had, so that list lines add to empty lists. When decoding fails, the
    // record keeps the lines read before the bad one and is not to be used.
    r = EntryRecord();
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find(L'\n', at);
        // A text cut off in the middle of a line is refused here.
        if (end == std::wstring::npos) return false;  // every line ends with a line break
        const std::wstring line = text.substr(at, end - at);
        at = end + 1;
        // Only the first equals sign separates, so values may contain more of them without
        // escaping: path=a=b gives the value a=b.
        const size_t equals = line.find(L'=');
        if (equals == std::wstring::npos) return false;
        const std::wstring key = line.substr(0, equals), value = line.substr(equals + 1);
        std::wstring plain;
        std::vector<std::wstring> parts;
        if (key == L"name") {
            if (!Unescape(value, r.name)) return false;
        } else if (key == L"exists") {
            if (!Flag(value, r.exists)) return false;
        } else if (key == L"type") {
            if (!Number(value, r.serviceType)) return false;
        } else if (key == L"start") {
            if (!Number(value, r.startType)) return false;
        } else if (key == L"error") {
            if (!Number(value, r.errorControl)) return false;
        } else if (key == L"path") {
            if (!Unescape(value, r.imagePath)) return false;
        } else if (key == L"group") {
            if (!Unescape(value, r.loadOrderGroup)) return false;
        } else if (key == L"dependency") {
            if (!Unescape(value, plain)) return false;
            r.dependencies.push_back(plain);
        } else if (key == L"account") {
            if (!Unescape(value, r.account)) return false;
        } else if (key == L"display") {
            if (!Unescape(value, r.displayName)) return false;
        } else if (key == L"description") {
            if (!Unescape(value, plain)) return false;
            // Assigning even an empty text marks the field as set, the counterpart of the optional
            // line in EncodeRecord.
            r.description = plain;
        } else if (key == L"delayed") {
            bool flag = false;
            if (!Flag(value, flag)) return false;
            r.delayedAutoStart = flag;
        } else if (key == L"failure") {
            FailureActions f;
            if (!Parts(value, 3, parts) || !Number(parts[0], f.resetPeriod)) return false;
            f.rebootMessage = parts[1];
            f.command = parts[2];
            r.failureActions = f;
        } else if (key == L"action") {
            FailureAction a;
            // An action without an earlier failure line is refused; the check also has to come
            // first because the line below dereferences the optional.
            if (!r.failureActions || !Parts(value, 2, parts) || !Number(parts[0], a.type) ||
                !Number(parts[1], a.delay)) {
                return false;
            }
            r.failureActions->actions.push_back(a);
        } else if (key == L"noncrash") {
            bool flag = false;
            if (!Flag(value, flag)) return false;
            r.failureActionsOnNonCrashFailures = flag;
        } else if (key == L"sid") {
            uint32_t n = 0;
            if (!Number(value, n)) return false;
            r.sidType = n;
        } else if (key == L"privileges") {
            if (!value.empty()) return false;
            r.requiredPrivileges = std::vector<std::wstring>();
        } else if (key == L"privilege") {
            if (!r.requiredPrivileges || !Unescape(value, plain)) return false;
            r.requiredPrivileges->push_back(plain);
        } else if (key == L"preshutdown") {
            uint32_t n = 0;
            if (!Number(value, n)) return false;
            r.preshutdownTimeout = n;
        } else if (key == L"sd") {
            // Empty hex is refused although Unhex accepts it: EncodeRecord leaves the line out
            // when there is no descriptor.
            if (!Unhex(value, r.securityDescriptor) || r.securityDescriptor.empty()) return false;
        } else if (key == L"regkey") {
            RegistryItem item;
            item.keyOnly = true;
            if (!Unescape(value, item.key)) return false;
            r.registry.push_back(item);
        } else if (key == L"reg") {
            RegistryItem item;
            if (!Parts(value, 4, parts) || !Number(parts[2], item.type) || !Unhex(parts[3], item.data)) return false;
            item.key = parts[0];
            item.name = parts[1];
            r.registry.push_back(item);
        } else if (key == L"state") {
            if (!Number(value, r.currentState)) return false;
        } else if (key == L"dependant") {
            if (!Unescape(value, plain)) return false;
            r.runningDependants.push_back(plain);
        } else {
            // An unknown key fails the whole record instead of being skipped, so a setting is not
            // lost silently. A new key in EncodeRecord therefore needs its branch here.
            return false;
        }
    }
    return true;
}

bool AccountNeedsPassword(const std::wstring& account) {
    static const wchar_t* const builtIn[] = {L"",
                                             L"LocalSystem",
                                             L".\\LocalSystem",
                                             L"NT AUTHORITY\\SYSTEM",
                                             L"NT AUTHORITY\\LocalService",
                                             L"NT AUTHORITY\\LOCAL SERVICE",
                                             L"NT AUTHORITY\\NetworkService",
                                             L"NT AUTHORITY\\NETWORK SERVICE"};
    for (const wchar_t* name : builtIn) {
        if (SameAscii(account, name)) return false;
    }
    // Virtual accounts, named after their service, have no password to supply.
    if (StartsWithAscii(account, L"NT SERVICE\\")) return false;
    // A name ending in a dollar sign, such as DOMAIN\name$, is that of a managed service account,
    // whose password Windows handles itself.
    return account.empty() || account.back() != L'$';
}

// Compares whole names without regard to case, as the registry does: "start" matches Start,
// "Start2" does not.
bool IsManagerValue(const std::wstring& name) {
    // The values the service control manager writes under a service's key, each
    // read and set through QueryServiceConfig(2) and ChangeServiceConfig(2), or
    // its own bookkeeping (Tag, DeleteFlag, WOW64).
    static const wchar_t* const owned[] = {
        L"Type",           L"Start",           L"ErrorControl",     L"ImagePath",
        L"DisplayName",    L"Description",     L"ObjectName",       L"DependOnService",
        L"DependOnGroup",  L"Group",           L"Tag",              L"FailureActions",
        L"FailureActionsOnNonCrashFailures",   L"FailureCommand",   L"RebootMessage",
        L"DelayedAutostart", L"ServiceSidType", L"RequiredPrivileges", L"PreshutdownTimeout",
        L"LaunchProtected", L"DeleteFlag",     L"WOW64"};
    for (const wchar_t* owner : owned) {
        if (SameAscii(name, owner)) return true;
    }
    return false;
}

bool IsManagerSubkey(const std::wstring& name) {
    // The security descriptor, set through SetServiceObjectSecurity.
    return SameAscii(name, L"Security");
}

// State 1 is SERVICE_STOPPED, so the pending and paused states count as running too, a service
// caught while stopping included.
bool WasRunning(const EntryRecord& record) { return record.exists && record.currentState > 1; }

// One line for the installer's log. Registry items appear by name only and recovery actions as a
// count: registry data, the failure command and the reboot message stay out of the log.
std::wstring Summary(const EntryRecord& r) {
    if (!r.exists) return r.name + L": no entry";
    std::wstring s = r.name + L": start type " + Decimal(r.startType);
    if (r.delayedAutoStart && *r.delayedAutoStart) s += L" (delayed)";
    s += L", state " + Decimal(r.currentState) + L", account \"" + r.account + L"\", " +
         Decimal(static_cast<uint32_t>(r.dependencies.size())) + L" dependencies";
    if (r.failureActions) {
        s += L", " + Decimal(static_cast<uint32_t>(r.failureActions->actions.size())) + L" recovery actions";
    }
    s += r.securityDescriptor.empty() ? L", access list not read" : L", access list read";
    s += L", " + Decimal(static_cast<uint32_t>(r.registry.size())) + L" registry items";
    for (const RegistryItem& item : r.registry) {
        // Key and value name are joined by a backslash, as in "Parameters\Port"; a value directly
        // under the service's key shows its name alone, and a bare key shows only the key.
        s += L" \"" + item.key + (item.keyOnly ? L"" : (item.key.empty() ? L"" : L"\\") + item.name) + L"\"";
    }
    s += L", " + Decimal(static_cast<uint32_t>(r.runningDependants.size())) + L" running dependants";
    for (const std::wstring& d : r.runningDependants) s += L" \"" + d + L"\"";
    return s;
}

}  // namespace setup
