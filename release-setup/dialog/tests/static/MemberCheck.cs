// Walks each member chain that the dialog script uses (member_uses.mjs) through the Windows
// Forms and System.Drawing assemblies and the compiled support classes, by reflection, and
// reports every member that the type does not have, or has but cannot be set where the
// script sets it. Members are found as PowerShell finds them: public, by name, ignoring case.
//   mono MemberCheck.exe SUPPORT.dll USES.tsv
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;

public static class MemberCheck
{
    static readonly List<Assembly> checkedAssemblies = new List<Assembly>();
    static int lookedUp;

    static bool Checked(Type type)
    {
        return checkedAssemblies.Contains(type.Assembly);
    }

    // Names of these namespaces, and the support classes, must be types of the assemblies.
    static bool ShouldExist(string name)
    {
        return name.StartsWith("System.Windows.Forms.", StringComparison.OrdinalIgnoreCase) ||
            name.StartsWith("System.Drawing.", StringComparison.OrdinalIgnoreCase) ||
            name.StartsWith("Setup", StringComparison.Ordinal);
    }

    // "A+B": the values are of either type, so only the members of their common base class
    // are sure to exist.
    static Type FindCommon(string names)
    {
        Type common = null;
        foreach (string name in names.Split('+'))
        {
            Type type = Find(name);
            if (type == null)
            {
                return null;
            }
            while (common != null && !common.IsAssignableFrom(type))
            {
                common = common.BaseType;
            }
            if (common == null)
            {
                common = type;
            }
        }
        return common;
    }

    static Type Find(string name)
    {
        foreach (Assembly assembly in checkedAssemblies)
        {
            Type type = assembly.GetType(name, false, true);
            if (type != null)
            {
                return type;
            }
        }
        return null;
    }

    static Type Single(IEnumerable<Type> types)
    {
        List<Type> distinct = types.Distinct().ToList();
        return distinct.Count == 1 ? distinct[0] : null;
    }

    static Type HandlerArgument(MethodInfo adder, int index)
    {
        ParameterInfo[] parameters = adder.GetParameters();
        MethodInfo invoke = parameters.Length == 1 ? parameters[0].ParameterType.GetMethod("Invoke") : null;
        ParameterInfo[] arguments = invoke != null ? invoke.GetParameters() : new ParameterInfo[0];
        return index < arguments.Length ? arguments[index].ParameterType : null;
    }

    // The problem with one use, or null when there is none (or nothing to check).
    static string Problem(string kind, string[] chain)
    {
        Type type = chain[0].Contains("+") ? FindCommon(chain[0]) : Find(chain[0]);
        if (type == null)
        {
            string missing = chain[0].Split('+').FirstOrDefault(n => Find(n) == null && ShouldExist(n));
            return missing != null ? "there is no type " + missing : null;
        }
        lookedUp++;
        if (kind.StartsWith("new", StringComparison.Ordinal))
        {
            if (kind == "new" || type.IsValueType && kind == "new0")
            {
                return null;
            }
            int count = int.Parse(kind.Substring(3));
            bool found = type.GetConstructors().Any(c => c.GetParameters().Length == count);
            return found ? null : type.FullName + " has no constructor of " + count + " arguments";
        }
        for (int i = 1; i < chain.Length && type != null; i++)
        {
            if (!Checked(type))
            {
                return null;
            }
            string name = chain[i];
            // "add_X()@N": the type of argument N of the handler that add_X takes.
            int handlerArgument = -1;
            int at = name.IndexOf("()@", StringComparison.Ordinal);
            if (at >= 0)
            {
                handlerArgument = int.Parse(name.Substring(at + 3));
                name = name.Substring(0, at + 2);
            }
            bool call = name.EndsWith("()", StringComparison.Ordinal);
            bool isStatic = name.StartsWith("::", StringComparison.Ordinal);
            name = name.Substring(isStatic ? 2 : 0, name.Length - (isStatic ? 2 : 0) - (call ? 2 : 0));
            BindingFlags flags = BindingFlags.Public | BindingFlags.IgnoreCase |
                (isStatic ? BindingFlags.Static | BindingFlags.FlattenHierarchy : BindingFlags.Instance);
            bool last = i == chain.Length - 1;
            Func<MemberInfo, bool> named = m => string.Equals(m.Name, name, StringComparison.OrdinalIgnoreCase);
            if (call)
            {
                MethodInfo[] methods = type.GetMethods(flags).Where(named).Cast<MethodInfo>().ToArray();
                if (methods.Length == 0)
                {
                    return type.FullName + " has no " + (isStatic ? "static " : "") + "method " + name;
                }
                type = handlerArgument < 0 ? Single(methods.Select(m => m.ReturnType))
                    : Single(methods.Select(m => HandlerArgument(m, handlerArgument)));
                continue;
            }
            PropertyInfo property = type.GetProperties(flags).Where(named).Cast<PropertyInfo>()
                .FirstOrDefault(p => p.GetIndexParameters().Length == 0);
            FieldInfo field = type.GetFields(flags).Where(named).Cast<FieldInfo>().FirstOrDefault();
            if (property == null && field == null)
            {
                return type.FullName + " has no " + (isStatic ? "static " : "") + "property or field " + name;
            }
            if (last && kind == "set")
            {
                bool settable = property != null ? property.GetSetMethod() != null
                    : !field.IsInitOnly && !field.IsLiteral;
                return settable ? null : type.FullName + "." + name + " cannot be set";
            }
            type = property != null ? property.PropertyType : field.FieldType;
        }
        return null;
    }

    public static int Main(string[] args)
    {
        checkedAssemblies.Add(typeof(System.Windows.Forms.Form).Assembly);
        checkedAssemblies.Add(typeof(System.Drawing.Color).Assembly);
        checkedAssemblies.Add(Assembly.LoadFrom(args[0]));
        int uses = 0;
        int failed = 0;
        foreach (string line in File.ReadAllLines(args[1]))
        {
            if (line.Length == 0)
            {
                continue;
            }
            string[] fields = line.Split('\t');
            uses++;
            string problem = Problem(fields[1], fields[2].Split('|'));
            if (problem != null)
            {
                failed++;
                Console.WriteLine("not ok: " + fields[0] + " " + problem + " (" + fields[1] + " " + fields[2] + ")");
            }
        }
        if (lookedUp == 0)
        {
            Console.WriteLine("not ok: no member uses on the assemblies' types");
            return 1;
        }
        Console.WriteLine("members: " + lookedUp + " uses on the assemblies' types looked up, " + failed +
            " failed; " + (uses - lookedUp) + " uses on other types left alone");
        return failed == 0 ? 0 : 1;
    }
}
