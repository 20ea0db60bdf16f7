// NXcanSAS through libhdf5: the SASdata groups found by a walk over the
// file's links, attributes read as fixed or variable-length strings, the
// columns read as doubles.
#include "NxcansasFile.h"

#include <hdf5.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace tavrix::tools {

namespace {

// Checked before any column is allocated: at this limit each column of doubles takes 80 MB, and up
// to three are read.
constexpr hsize_t kMaxPoints = 10000000;

// Closes an HDF5 identifier when it goes out of scope.
class Handle {
public:
    // Takes ownership of the identifier, so the close function must match its kind, such as
    // H5Tclose for a type. A negative identifier, HDF5's sign of failure, is accepted and not
    // closed, which lets callers wrap a call first and test valid() afterwards.
    Handle(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
    ~Handle() {
        if (id_ >= 0) close_(id_);
    }
    // A copy would close the same identifier twice.
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    hid_t get() const { return id_; }
    bool valid() const { return id_ >= 0; }

private:
    hid_t id_;
    herr_t (*close_)(hid_t);
};

// The first string of an attribute, fixed or variable length; "" when it
// is absent or not a string.
std::string stringAttribute(hid_t object, const char *name) {
    if (H5Aexists(object, name) <= 0) return "";
    Handle attribute(H5Aopen(object, name, H5P_DEFAULT), H5Aclose);
    if (!attribute.valid()) return "";
    Handle type(H5Aget_type(attribute.get()), H5Tclose);
    Handle space(H5Aget_space(attribute.get()), H5Sclose);
    if (!type.valid() || !space.valid() || H5Tget_class(type.get()) != H5T_STRING) return "";
    const hssize_t count = H5Sget_simple_extent_npoints(space.get());
    // Every element is read although only the first is returned, so the count is limited along
    // with the string size below. Together they hold the fixed-length buffer to 4096 x 65536
    // bytes, about 268 MB, plus one.
    if (count < 1 || count > 4096) return "";
    if (H5Tis_variable_str(type.get()) > 0) {
        std::vector<char *> texts(static_cast<size_t>(count), nullptr);
        Handle memory(H5Tcopy(H5T_C_S1), H5Tclose);
        H5Tset_size(memory.get(), H5T_VARIABLE);
        H5Tset_cset(memory.get(), H5Tget_cset(type.get()));
        if (H5Aread(attribute.get(), memory.get(), texts.data()) < 0) return "";
        // HDF5 allocated the strings, and the reclaim below frees them, so the first is copied
        // beforehand. A null entry counts as an empty string.
        std::string first = texts[0] != nullptr ? texts[0] : "";
        H5Dvlen_reclaim(memory.get(), space.get(), H5P_DEFAULT, texts.data());
        return first;
    }
    const size_t size = H5Tget_size(type.get());
    if (size == 0 || size > 65536) return "";
    std::vector<char> text(size * static_cast<size_t>(count) + 1, '\0');
    Handle memory(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(memory.get(), size);
    if (H5Aread(attribute.get(), memory.get(), text.data()) < 0) return "";
    // The length ends at the first NUL or at the element size, so later elements of an array
    // attribute stay out of the result.
    return std::string(text.data(), strnlen(text.data(), size));
}

// Reduces a comma-separated attribute to its first entry without outer spaces: "Q , T" gives "Q".
// Without a comma, find returns npos and substr keeps the whole text.
std::string firstName(const std::string &list) {
    const size_t comma = list.find(',');
    std::string name = list.substr(0, comma);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    return name;
}

// Names come from attributes in the file, so one with a slash is refused and the lookup stays
// among the group's direct links. A link can exist while its target does not, which is why callers
// still test the opened object.
bool hasLink(hid_t group, const std::string &name) {
    return !name.empty() && name.find('/') == std::string::npos && H5Lexists(group, name.c_str(), H5P_DEFAULT) > 0;
}

// The extent of a one-dimensional data set, 0 for anything else.
hsize_t length1d(hid_t group, const std::string &name) {
    if (!hasLink(group, name)) return 0;
    Handle data(H5Dopen2(group, name.c_str(), H5P_DEFAULT), H5Dclose);
    if (!data.valid()) return 0;
    Handle space(H5Dget_space(data.get()), H5Sclose);
    // The rank has to be checked before the next call, which writes one value per dimension into a
    // single variable.
    if (H5Sget_simple_extent_ndims(space.get()) != 1) return 0;
    hsize_t extent = 0;
    H5Sget_simple_extent_dims(space.get(), &extent, nullptr);
    return extent;
}

// H5S_ALL reads the whole data set, so n must be its full extent or the read would run past the
// vector; the caller establishes this with length1d. HDF5 converts integers and other float sizes
// to double.
bool readDoubles(hid_t group, const std::string &name, hsize_t n, std::vector<double> &values) {
    Handle data(H5Dopen2(group, name.c_str(), H5P_DEFAULT), H5Dclose);
    if (!data.valid()) return false;
    Handle type(H5Dget_type(data.get()), H5Tclose);
    const H5T_class_t kind = H5Tget_class(type.get());
    if (kind != H5T_FLOAT && kind != H5T_INTEGER) return false;
    values.assign(static_cast<size_t>(n), 0.0);
    return H5Dread(data.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) >= 0;
}

struct Walk {
    std::vector<std::string> sets;  // paths of one-dimensional SASdata groups
};

// Called by H5Lvisit for each link. Returning 0 continues the walk, so an object that cannot be
// opened, such as the target of a dangling link, is passed over and does not fail the file.
herr_t visit(hid_t root, const char *name, const H5L_info_t *, void *data) {
    Walk &walk = *static_cast<Walk *>(data);
    Handle object(H5Oopen(root, name, H5P_DEFAULT), H5Oclose);
    if (!object.valid() || H5Iget_type(object.get()) != H5I_GROUP) return 0;
    if (stringAttribute(object.get(), "NX_class") != "SASdata" &&
        stringAttribute(object.get(), "canSAS_class") != "SASdata")
        return 0;
    // This default must match the one in readNxcansasFile, which relies on the length checked here
    // being above zero.
    std::string signal = stringAttribute(object.get(), "signal");
    if (signal.empty()) signal = "I";
    if (length1d(object.get(), signal) > 0) walk.sets.push_back(name);
    return 0;
}

// A name takes precedence over the index. A negative index would become a huge size_t and fail the
// range check.
bool chooseSet(const std::vector<std::string> &sets, const KV_CurveReadOptions &options, size_t &index) {
    if (options.dataSetName == nullptr) {
        index = static_cast<size_t>(options.dataSetIndex);
        return index < sets.size();
    }
    const std::string wanted = options.dataSetName;
    for (size_t k = 0; k < sets.size(); ++k) {
        const std::string &path = sets[k];
        // For "entry1/data1" the base is "data1" and the entry "entry1". A path without a slash
        // yields itself for both, since npos + 1 wraps to 0. The first match wins, so an entry
        // name selects the first set in that entry.
        const std::string base = path.substr(path.rfind('/') + 1);
        const std::string entry = path.substr(0, path.find('/'));
        if (wanted == path || wanted == base || wanted == entry) {
            index = k;
            return true;
        }
    }
    return false;
}

} // namespace

// Each failure sets error and returns false, and curve is written only at the very end, so a
// failed read leaves it as it was.
bool readNxcansasFile(const std::string &path, const KV_CurveReadOptions &options, Curve &curve,
                      KV_CurveReadReport &report, std::string &error) {
    std::memset(&report, 0, sizeof report);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // failures are reported here, not printed by the library
    Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
    if (!file.valid()) {
        error = path + ": not a readable HDF5 file";
        return false;
    }
    Walk walk;
    // Walking in increasing name order fixes the order of the sets, and with it the meaning of
    // dataSetIndex.
    if (H5Lvisit(file.get(), H5_INDEX_NAME, H5_ITER_INC, visit, &walk) < 0) {
        error = path + ": damaged HDF5 file (its groups cannot be walked)";
        return false;
    }
    if (walk.sets.empty()) {
        error = path + ": no one-dimensional SASdata group";
        return false;
    }
    size_t index = 0;
    if (!chooseSet(walk.sets, options, index)) {
        error = path + ": no data set of that name or index (the file holds " + std::to_string(walk.sets.size()) + ")";
        return false;
    }
    const std::string &setPath = walk.sets[index];
    Handle group(H5Gopen2(file.get(), setPath.c_str(), H5P_DEFAULT), H5Gclose);
    std::string signal = stringAttribute(group.get(), "signal");
    if (signal.empty()) signal = "I";
    std::string axis = firstName(stringAttribute(group.get(), "I_axes"));
    if (axis.empty()) axis = "Q";
    // The name of the uncertainty column is sought on the intensity data set, then on the group,
    // and finally defaults to "Idev"; the first one found is kept.
    std::string uncertainty;
    {
        Handle intensity(H5Dopen2(group.get(), signal.c_str(), H5P_DEFAULT), H5Dclose);
        for (const char *key : {"uncertainty", "uncertainties"})
            if (uncertainty.empty()) uncertainty = firstName(stringAttribute(intensity.get(), key));
    }
    for (const char *key : {"I_uncertainty", "I_uncertainties"})
        if (uncertainty.empty()) uncertainty = firstName(stringAttribute(group.get(), key));
    if (uncertainty.empty()) uncertainty = "Idev";
    const std::string where = path + " (data set " + setPath + ")";
    const hsize_t n = length1d(group.get(), signal);
    if (n > kMaxPoints) {
        error = where + ": " + KV_CurveReadStatusText(KV_CURVE_TOO_MANY_POINTS);
        return false;
    }
    // A missing axis has length 0 and is rejected here too, because n is above zero for every set
    // the walk collected.
    if (length1d(group.get(), axis) != n) {
        error = where + ": " + axis + " and " + signal + " differ in length";
        return false;
    }
    // Uncertainties are optional: a column that is missing or of another length is ignored, and a
    // null pointer is passed on for it.
    const bool withSigma = length1d(group.get(), uncertainty) == n;
    std::vector<double> q, intensity, sigma;
    if (!readDoubles(group.get(), axis, n, q) || !readDoubles(group.get(), signal, n, intensity) ||
        (withSigma && !readDoubles(group.get(), uncertainty, n, sigma))) {
        error = where + ": its columns cannot be read as numbers";
        return false;
    }
    std::string unit;
    {
        Handle qData(H5Dopen2(group.get(), axis.c_str(), H5P_DEFAULT), H5Dclose);
        unit = stringAttribute(qData.get(), "units");
        if (unit.empty()) unit = stringAttribute(qData.get(), "unit");
    }
    const int32_t qUnit = KV_CurveQUnit(unit.c_str());
    if (qUnit < 0) {
        error = where + ": " + KV_CurveReadStatusText(KV_CURVE_BAD_Q_UNIT) + " ('" + unit + "')";
        return false;
    }
    KV_Curve read;
    const int32_t status = KV_CurveFromColumns(q.data(), intensity.data(), withSigma ? sigma.data() : nullptr,
                                               static_cast<int64_t>(n), qUnit, &options, &read, &report);
    // Filled in after the call, which also receives the report, and before the status test, so
    // that a rejected curve is still reported with its data set.
    report.format = KV_CURVE_FORMAT_NXCANSAS;
    report.dataSetCount = static_cast<int32_t>(walk.sets.size());
    report.dataSetIndex = static_cast<int32_t>(index);
    std::snprintf(report.dataSetName, sizeof report.dataSetName, "%s", setPath.c_str());
    if (status != KV_CURVE_OK) {
        error = (report.line > 0 ? where + ": row " + std::to_string(report.line) : where) + ": " +
                KV_CurveReadStatusText(status);
        return false;
    }
    takeCurve(read, curve);
    return true;
}

} // namespace tavrix::tools
