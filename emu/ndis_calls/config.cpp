// The configuration store as NDIS shows it: integer keywords per adapter,
// matched case-insensitively, and the network-address override.
#include "emu/platform.h"

namespace emu {

// Folds only A to Z, independent of locale, so "*SpeedDuplex" becomes "*speedduplex" and other
// characters pass unchanged. Lookups use the folded form, so keys in an adapter's keywords must be
// stored folded too.
std::u16string foldKeyword(std::u16string_view name) {
    std::u16string out(name);
    for (auto& ch : out)
        if (ch >= u'A' && ch <= u'Z')
            ch = static_cast<char16_t>(ch - u'A' + u'a');
    return out;
}

}  // namespace emu

using namespace emu;

namespace {

// The lock covers only the lookup. The returned pointer stays good until NdisCloseConfiguration
// erases the record, so a handle must not be closed while another call is still using it.
ConfigHandle* findConfig(PlatformCall& c, NDIS_HANDLE handle) {
    std::lock_guard lk(c.ps.configMutex);
    auto it = c.ps.configs.find(handle);
    return it == c.ps.configs.end() ? nullptr : it->second.get();
}

// Keywords longer than this are no keywords a driver would use.
constexpr USHORT kMaxKeywordBytes = 512;

}  // namespace

extern "C" {

NDIS_STATUS NTAPI NdisOpenConfigurationEx(PNDIS_CONFIGURATION_OBJECT ConfigObject, PNDIS_HANDLE ConfigurationHandle) {
    PlatformCall c("NdisOpenConfigurationEx", PASSIVE_LEVEL);
    // A null object is passed on as a null header, and the code relies on checkHeader refusing it,
    // since ConfigObject is dereferenced right after.
    if (!c.checkHeader(ConfigObject ? &ConfigObject->Header : nullptr, NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT,
                       NDIS_CONFIGURATION_OBJECT_REVISION_1, sizeof(NDIS_CONFIGURATION_OBJECT), "configuration object",
                       nullptr))
        return NDIS_STATUS_INVALID_PARAMETER;
    AdapterState* a = c.adapter(ConfigObject->NdisHandle);
    if (!a)
        return NDIS_STATUS_INVALID_PARAMETER;
    if (!ConfigurationHandle) {
        c.violation(Rule::InvalidParameter, "NdisOpenConfigurationEx without a place for the handle", a);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // The fault is tried before anything is created, so a forced failure leaves nothing to undo.
    if (c.m.faults().shouldFail("config-open"))
        return c.m.faults().failureStatus("config-open");
    auto rec = std::make_unique<ConfigHandle>();
    rec->adapter = a;
    // The record's own address serves as the handle and as the key in configs; it does not change
    // when the owning pointer moves into the map.
    void* handle = rec.get();
    {
        std::lock_guard lk(c.ps.configMutex);
        c.ps.configs[handle] = std::move(rec);
    }
    c.m.resources().add(ResourceKind::Configuration, handle, a, 0);
    *ConfigurationHandle = handle;
    return NDIS_STATUS_SUCCESS;
}

void NTAPI NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER* ParameterValue,
                                 NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword,
                                 NDIS_PARAMETER_TYPE ParameterType) {
    PlatformCall c("NdisReadConfiguration", PASSIVE_LEVEL);
    // With either pointer missing there is no complete way to answer the caller, so the call only
    // records a violation and writes nothing.
    if (!Status || !ParameterValue) {
        c.violation(Rule::InvalidParameter, "NdisReadConfiguration without a place for the status or the value");
        return;
    }
    *Status = NDIS_STATUS_FAILURE;
    *ParameterValue = nullptr;
    // Both outputs already hold failure and null here, so the early returns below need not set
    // them again.
    ConfigHandle* h = findConfig(c, ConfigurationHandle);
    if (!h) {
        c.violation(Rule::InvalidHandle, "NdisReadConfiguration given a handle that is not open");
        return;
    }
    // Length counts bytes, not characters: the 512-byte limit allows 256 UTF-16 units, and an odd
    // length would cut one in half. An empty keyword may come with a null buffer.
    if (!Keyword || (Keyword->Length > 0 && !Keyword->Buffer) || Keyword->Length > kMaxKeywordBytes ||
        Keyword->Length % 2 != 0) {
        c.violation(Rule::InvalidParameter, "NdisReadConfiguration given a malformed keyword", h->adapter);
        return;
    }
    if (c.m.faults().shouldFail("config-read", Keyword->Length)) {
        *Status = c.m.faults().failureStatus("config-read");
        return;
    }
    // Only integer values are stored.
    if (ParameterType != NdisParameterInteger && ParameterType != NdisParameterHexInteger)
        return;
    std::u16string key = foldKeyword(std::u16string_view(Keyword->Buffer, Keyword->Length / 2));
    ULONG value;
    {
        // The value is copied out under the adapter's mutex, which is released before configMutex
        // is taken below, so this function never holds both.
        std::lock_guard lk(h->adapter->mutex);
        auto it = h->adapter->keywords.find(key);
        // A keyword that is not stored is an ordinary outcome: the status stays at failure and no
        // violation is recorded.
        if (it == h->adapter->keywords.end())
            return;
        value = it->second;
    }
    NDIS_CONFIGURATION_PARAMETER p{};
    // The answer is typed as a plain integer even when the caller asked for
    // NdisParameterHexInteger.
    p.ParameterType = NdisParameterInteger;
    p.ParameterData.IntegerData = value;
    std::lock_guard lk(c.ps.configMutex);
    // The caller receives a pointer to this element, so params must be a container that keeps
    // earlier elements in place as it grows.
    h->params.push_back(p);
    *ParameterValue = &h->params.back();
    *Status = NDIS_STATUS_SUCCESS;
}

void NTAPI NdisReadNetworkAddress(PNDIS_STATUS Status, PVOID* NetworkAddress, PUINT NetworkAddressLength,
                                  NDIS_HANDLE ConfigurationHandle) {
    PlatformCall c("NdisReadNetworkAddress", PASSIVE_LEVEL);
    if (!Status || !NetworkAddress || !NetworkAddressLength) {
        c.violation(Rule::InvalidParameter, "NdisReadNetworkAddress without a place for the results");
        return;
    }
    *Status = NDIS_STATUS_FAILURE;
    *NetworkAddress = nullptr;
    *NetworkAddressLength = 0;
    ConfigHandle* h = findConfig(c, ConfigurationHandle);
    if (!h) {
        c.violation(Rule::InvalidHandle, "NdisReadNetworkAddress given a handle that is not open");
        return;
    }
    if (c.m.faults().shouldFail("network-address")) {
        *Status = c.m.faults().failureStatus("network-address");
        return;
    }
    std::vector<UCHAR> address;
    {
        std::lock_guard lk(h->adapter->mutex);
        // Without an override the read fails quietly, with a null address and zero length.
        if (!h->adapter->networkAddress)
            return;
        address = *h->adapter->networkAddress;
    }
    // The handle owns the bytes returned, one copy per successful read, so they last until it is
    // closed. An override that is present but empty gives success with a null pointer and length
    // 0.
    std::lock_guard lk(c.ps.configMutex);
    // A driver may keep an earlier result while reading again.
    const std::vector<UCHAR>& kept = h->addresses.emplace_back(std::move(address));
    *NetworkAddress = kept.empty() ? nullptr : const_cast<UCHAR*>(kept.data());
    *NetworkAddressLength = static_cast<UINT>(kept.size());
    *Status = NDIS_STATUS_SUCCESS;
}

void NTAPI NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle) {
    PlatformCall c("NdisCloseConfiguration", PASSIVE_LEVEL);
    // The resource table decides first whether the handle is open; a repeated or unknown close is
    // reported and never reaches the erase.
    auto result = c.m.resources().release(ResourceKind::Configuration, ConfigurationHandle);
    if (result != ResourceTable::Release::Released) {
        c.violation(result == ResourceTable::Release::AlreadyReleased ? Rule::DoubleFree : Rule::FreeUnknown,
                    std::string("NdisCloseConfiguration of a handle ") +
                        (result == ResourceTable::Release::AlreadyReleased ? "already closed" : "never opened"));
        return;
    }
    std::lock_guard lk(c.ps.configMutex);
    // Destroys the record together with the parameters and addresses it handed out, so pointers
    // from earlier reads are dead after this.
    c.ps.configs.erase(ConfigurationHandle);
}

}  // extern "C"
